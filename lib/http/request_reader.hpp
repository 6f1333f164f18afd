#pragma once
// Reads HTTP/1.1 requests from a byte stream (internal to the HTTP core),
// without doing any I/O itself: the connection puts the bytes it received
// into the reader, and the reader says whether a request head is complete,
// hands out the body as it arrives, and refuses what cannot be read one way
// only. The same reader serves any number of pipelined requests; bytes
// after one request stay buffered for the next.
//
// Refused, each with the connection closed after the answer:
// - a request line over the line limit (414) or a head over the head limit
//   (431); the buffer never holds more than a head limit's worth while a
//   head arrives;
// - malformed heads, obsolete line folding, bad characters, bare CR (400);
// - framing that peers could read differently: Content-Length with
//   Transfer-Encoding, transfer codings that do not end in chunked, chunked
//   twice, Transfer-Encoding in an HTTP/1.0 request (400); a coding before
//   chunked that the server does not implement (501);
// - an HTTP/1.1 request without exactly one valid Host header (400).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "http/message.hpp"

namespace http::detail {

struct ReaderLimits {
  size_t maxRequestLineBytes = size_t{8} * 1024;
  size_t maxHeaderBytes = size_t{64} * 1024;
};

// Why a request was refused: the status to answer and a short reason.
struct Refusal {
  int status = 400;
  std::string_view reason;
};

// Checks a parsed head's framing and Host header; nullopt when it is sound.
std::optional<Refusal> CheckFraming(const Request& request);

class RequestReader {
 public:
  explicit RequestReader(ReaderLimits limits = {});
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Room for at least `wanted` more received bytes where the limits allow
  // (all the room the buffer has already), never more than the head limit
  // allows while a head arrives; Commit says how many were put there.
  std::span<char> ReadSpace(size_t wanted);
  void Commit(size_t received);
  size_t Buffered() const;
  // Gives a large buffer's memory back while it holds nothing (a
  // connection about to wait for a slow client holds little).
  void Compact();
  // Gives the buffer's memory back, whatever its size, while it holds
  // nothing: a connection about to wait for a slow body then holds none.
  void Release();

  enum class HeadState { kNeedMore, kReady, kRefused };
  // Parses the head from the buffered bytes. kReady: TakeRequest gives it;
  // kRefused: Refused() says why. Call again after more bytes arrive.
  HeadState ParseHead();
  const Refusal& Refused() const { return refusal_; }
  // True once some byte of the current head has arrived.
  bool HeadStarted() const;
  // Hands the ready head's method, target, version and header fields to
  // `request` (an empty one, see Request::Clear), taking its room in
  // exchange for the next head.
  void TakeRequest(Request& request);

  enum class BodyState { kData, kNeedMore, kDone, kMalformed };
  struct BodyStep {
    BodyState state;
    size_t bytes = 0;
  };
  // Decodes body bytes (the declared length, or chunked) into `out`.
  BodyStep ReadBody(char* out, size_t size);
  // The peer closed its side: kDone when the body was complete, else
  // kMalformed.
  BodyState EndOfInput();
  bool BodyDone() const;
  // Body bytes still to come by the declared length; nullopt for chunked.
  std::optional<uint64_t> BodyRemaining() const;

  // Forgets the current request (its body must have been read or the
  // connection given up); buffered bytes of the next request stay. Gives a
  // large buffer back once it holds nothing.
  void Next();

 private:
  struct Parser;
  // The steps of ParseHead, each on what is buffered: nullopt when the next
  // step may go on, else what ParseHead answers.
  std::optional<HeadState> skipBlankLines();
  std::optional<HeadState> checkRequestLine(std::string_view data);
  std::optional<HeadState> findHeadEnd(std::string_view data, size_t& headLength);
  HeadState parseFields(std::string_view head);
  void fillHead();

  ReaderLimits limits_;
  std::unique_ptr<Parser> parser_;
  Refusal refusal_;
};

}  // namespace http::detail
