#include "http/request_reader.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <limits>
#include <stdexcept>
#include <string>

#include "base/text.hpp"

namespace http::detail {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// A buffer larger than this is given back once it holds nothing (after a
// large head), so an idle connection keeps only a small one.
constexpr size_t kKeptBufferBytes = size_t{16} * 1024;
// Room a body read or a pipelined next request may add beyond a head.
constexpr size_t kBodyReadSlack = size_t{64} * 1024;

bool isSpaceOrTab(char c) {
  return c == ' ' || c == '\t';
}

std::optional<Refusal> checkTransferEncoding(const Request& request) {
  if (!request.headers.Has("Transfer-Encoding")) {
    return std::nullopt;
  }
  if (request.version < 11) {
    return Refusal{400, "Transfer-Encoding in an HTTP/1.0 request"};
  }
  if (request.headers.Has("Content-Length")) {
    return Refusal{400, "both Content-Length and Transfer-Encoding"};
  }
  // Each coding without its parameters.
  const auto codings = ListElements(request.headers, "Transfer-Encoding");
  if (codings.empty() || !EqualsIgnoreCase(codings.back(), "chunked")) {
    return Refusal{400, "transfer codings do not end in chunked"};
  }
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (EqualsIgnoreCase(codings[i], "chunked")) {
      return Refusal{400, "chunked applied more than once"};
    }
  }
  if (codings.size() > 1) {
    return Refusal{501, "transfer coding not implemented"};
  }
  return std::nullopt;
}

// reg-name (unreserved, percent-encoded, sub-delims) and IP literals, as
// one table looked up for each character of every request's Host.
constexpr std::array<bool, 256> kHostChars = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) {
    table[c] = true;
  }
  for (int c = 'A'; c <= 'Z'; ++c) {
    table[c] = true;
  }
  for (int c = '0'; c <= '9'; ++c) {
    table[c] = true;
  }
  for (const char c : std::string_view("-._~%!$&'()*+,;=")) {
    table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}();

bool isHostChar(char c) {
  return kHostChars[static_cast<unsigned char>(c)];
}

bool validHost(std::string_view host) {
  if (host.empty()) {
    return true;  // allowed when the target has no authority
  }
  std::string_view name = host;
  std::string_view port;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) {
      return false;
    }
    const auto literal = host.substr(1, close - 1);
    const bool literalOk = std::all_of(literal.begin(), literal.end(), [](char c) {
      return c == ':' || c == '.' || isHostChar(c);
    });
    if (!literalOk) {
      return false;
    }
    const auto rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return false;
      }
      port = rest.substr(1);
    }
  } else {
    const size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
    }
    if (name.empty() || !std::all_of(name.begin(), name.end(), isHostChar)) {
      return false;
    }
  }
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<Refusal> CheckFraming(const Request& request) {
  if (auto refused = checkTransferEncoding(request)) {
    return refused;
  }
  const Header* host = nullptr;
  for (const auto& field : request.headers.All()) {
    if (!EqualsIgnoreCase(field.name, "Host")) {
      continue;
    }
    if (host != nullptr) {
      return Refusal{400, "more than one Host header"};
    }
    host = &field;
  }
  if (host == nullptr) {
    if (request.version >= 11) {
      return Refusal{400, "missing Host header"};
    }
    return std::nullopt;
  }
  if (!validHost(host->value)) {
    return Refusal{400, "invalid Host header"};
  }
  return std::nullopt;
}

struct RequestReader::Parser {
  explicit Parser(size_t maxBytes) : buffer(maxBytes) { reset(); }

  void reset() {
    parser.emplace();
    parser->header_limit(std::numeric_limits<std::uint32_t>::max());
    parser->body_limit(boost::none);
    scannedTo = 0;
    lineChecked = false;
    headReady = false;
  }

  beast::flat_buffer buffer;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  // The parsed head, checked for its framing and then handed out.
  Request head;
  // How far the raw head has been scanned for its end and for folding.
  size_t scannedTo = 0;
  bool lineChecked = false;
  bool headReady = false;
};

RequestReader::RequestReader(ReaderLimits limits)
    : limits_(limits),
      parser_(std::make_unique<Parser>(std::max(limits.maxHeaderBytes, limits.maxRequestLineBytes) +
                                       kBodyReadSlack)) {}

RequestReader::~RequestReader() = default;

std::span<char> RequestReader::ReadSpace(size_t wanted) {
  auto& buffer = parser_->buffer;
  // Whatever room the buffer has already is used before it grows.
  size_t room = std::max(wanted, buffer.capacity() - buffer.size());
  if (!parser_->headReady) {
    // One byte past the limit is enough to tell that a head is too large.
    const size_t cap = std::max(limits_.maxHeaderBytes, limits_.maxRequestLineBytes) + 1;
    room = buffer.size() >= cap ? 0 : std::min(room, cap - buffer.size());
  }
  room = std::min(room, buffer.max_size() - buffer.size());
  if (room == 0) {
    return {};
  }
  auto space = buffer.prepare(room);
  return {static_cast<char*>(space.data()), space.size()};
}

void RequestReader::Commit(size_t received) {
  parser_->buffer.commit(received);
}

size_t RequestReader::Buffered() const {
  return parser_->buffer.size();
}

void RequestReader::Compact() {
  if (parser_->buffer.size() == 0 && parser_->buffer.capacity() > kKeptBufferBytes) {
    parser_->buffer.shrink_to_fit();
  }
}

void RequestReader::Release() {
  if (parser_->buffer.size() == 0) {
    parser_->buffer.shrink_to_fit();
  }
}

bool RequestReader::HeadStarted() const {
  return !parser_->headReady && parser_->buffer.size() > 0;
}

RequestReader::HeadState RequestReader::ParseHead() {
  auto& p = *parser_;
  if (p.headReady) {
    return HeadState::kReady;
  }
  if (auto waiting = skipBlankLines()) {
    return *waiting;
  }
  // Only a head limit's worth is looked at, however much is buffered (bytes
  // read with a previous body), so the answer never depends on how the
  // bytes were split into reads.
  const size_t cap = std::max(limits_.maxHeaderBytes, limits_.maxRequestLineBytes) + 1;
  const std::string_view data(static_cast<const char*>(p.buffer.data().data()),
                              std::min(p.buffer.size(), cap));
  if (auto line = checkRequestLine(data)) {
    return *line;
  }
  size_t headLength = 0;
  if (auto end = findHeadEnd(data, headLength)) {
    return *end;
  }
  return parseFields(data.substr(0, headLength));
}

// Empty lines before a request line are skipped, as RFC 9112 advises (some
// clients send one after a body); a lone CR waits for what follows.
std::optional<RequestReader::HeadState> RequestReader::skipBlankLines() {
  auto& p = *parser_;
  while (!p.lineChecked && p.buffer.size() > 0) {
    const auto* first = static_cast<const char*>(p.buffer.data().data());
    if (first[0] != '\r') {
      break;
    }
    if (p.buffer.size() < 2) {
      return HeadState::kNeedMore;
    }
    if (first[1] != '\n') {
      break;  // a bare CR: the parser refuses it
    }
    p.buffer.consume(2);
  }
  return std::nullopt;
}

// The request line within its bound, once: refused as soon as it is too
// long, waited for until its end has come.
std::optional<RequestReader::HeadState> RequestReader::checkRequestLine(std::string_view data) {
  auto& p = *parser_;
  if (p.lineChecked) {
    return std::nullopt;
  }
  const size_t lineEnd = data.find('\n');
  // The line's length without its CR (one still arriving counts whole,
  // less a CR that may be the start of its end).
  size_t measured = lineEnd == std::string_view::npos ? data.size() : lineEnd;
  if (measured > 0 && data[measured - 1] == '\r') {
    --measured;
  }
  if (measured > limits_.maxRequestLineBytes) {
    refusal_ = Refusal{414, "request line too long"};
    return HeadState::kRefused;
  }
  if (lineEnd == std::string_view::npos) {
    return HeadState::kNeedMore;
  }
  p.lineChecked = true;
  return std::nullopt;
}

// Looks for the blank line that ends the head, and for folded lines (a line
// starting with a space or tab), from where the last look stopped; the head
// within its bound.
std::optional<RequestReader::HeadState> RequestReader::findHeadEnd(std::string_view data,
                                                                   size_t& headLength) {
  auto& p = *parser_;
  headLength = 0;
  for (size_t i = p.scannedTo; i < data.size(); ++i) {
    if (data[i] != '\n' || i + 1 >= data.size()) {
      continue;
    }
    const char next = data[i + 1];
    if (isSpaceOrTab(next)) {
      refusal_ = Refusal{400, "obsolete line folding"};
      return HeadState::kRefused;
    }
    if (next == '\r' && i + 2 < data.size() && data[i + 2] == '\n') {
      headLength = i + 3;
      break;
    }
  }
  if (headLength == 0) {
    // Leave the last two bytes to be looked at again with what follows.
    p.scannedTo = data.size() >= 2 ? data.size() - 2 : 0;
    if (data.size() > limits_.maxHeaderBytes) {
      refusal_ = Refusal{431, "request header fields too large"};
      return HeadState::kRefused;
    }
    return HeadState::kNeedMore;
  }
  if (headLength > limits_.maxHeaderBytes) {
    refusal_ = Refusal{431, "request header fields too large"};
    return HeadState::kRefused;
  }
  return std::nullopt;
}

// The whole head through Beast's parser, then the request made from it and
// its framing checked.
RequestReader::HeadState RequestReader::parseFields(std::string_view head) {
  auto& p = *parser_;
  error_code ec;
  size_t used = 0;
  try {
    used = p.parser->put(boost::asio::buffer(head.data(), head.size()), ec);
  } catch (const std::length_error&) {
    // Beast keeps a field's name and value within 64 KiB each, whatever the
    // head limit allows.
    refusal_ = Refusal{431, "request header field too large"};
    return HeadState::kRefused;
  }
  if (ec || !p.parser->is_header_done()) {
    refusal_ = Refusal{400, "malformed request"};
    return HeadState::kRefused;
  }
  p.buffer.consume(used);
  fillHead();
  if (auto refused = CheckFraming(p.head)) {
    refusal_ = *refused;
    return HeadState::kRefused;
  }
  p.headReady = true;
  if (p.buffer.capacity() > kKeptBufferBytes && p.buffer.size() < kKeptBufferBytes) {
    p.buffer.shrink_to_fit();  // a large head is parsed: give its memory back
  }
  return HeadState::kReady;
}

void RequestReader::fillHead() {
  auto& p = *parser_;
  const auto& header = p.parser->get();
  Request& head = p.head;
  head.Clear();
  head.method.assign(header.method_string());
  head.target.assign(header.target());
  head.version = header.version();
  for (const auto& field : header) {
    head.headers.Add(field.name_string(), field.value());
  }
}

void RequestReader::TakeRequest(Request& request) {
  Request& head = parser_->head;
  std::swap(request.method, head.method);
  std::swap(request.target, head.target);
  std::swap(request.headers, head.headers);
  request.version = head.version;
}

RequestReader::BodyStep RequestReader::ReadBody(char* out, size_t size) {
  auto& p = *parser_;
  if (p.parser->is_done()) {
    return {BodyState::kDone};
  }
  if (size == 0) {
    return {BodyState::kData, 0};
  }
  for (;;) {
    if (p.buffer.size() == 0) {
      return {BodyState::kNeedMore};
    }
    auto& body = p.parser->get().body();
    body.data = out;
    body.size = size;
    error_code ec;
    size_t used = 0;
    try {
      used = p.parser->put(p.buffer.data(), ec);
    } catch (const std::length_error&) {
      return {BodyState::kMalformed};  // a trailer field over 64 KiB
    }
    p.buffer.consume(used);
    const size_t got = size - body.size;
    if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) {
      ec = {};
    }
    if (ec) {
      return {BodyState::kMalformed};
    }
    if (got > 0) {
      return {BodyState::kData, got};
    }
    if (p.parser->is_done()) {
      return {BodyState::kDone};
    }
    if (used == 0) {
      return {BodyState::kNeedMore};
    }
    // A chunk header or trailer was taken without data: look again.
  }
}

RequestReader::BodyState RequestReader::EndOfInput() {
  if (parser_->parser->is_done()) {
    return BodyState::kDone;
  }
  error_code ec;
  parser_->parser->put_eof(ec);
  return !ec && parser_->parser->is_done() ? BodyState::kDone : BodyState::kMalformed;
}

bool RequestReader::BodyDone() const {
  return parser_->parser->is_done();
}

std::optional<uint64_t> RequestReader::BodyRemaining() const {
  if (parser_->parser->chunked()) {
    return std::nullopt;
  }
  const auto left = parser_->parser->content_length_remaining();
  return left ? std::optional<uint64_t>(*left) : std::optional<uint64_t>(0);
}

void RequestReader::Next() {
  parser_->reset();
  Compact();
}

}  // namespace http::detail
