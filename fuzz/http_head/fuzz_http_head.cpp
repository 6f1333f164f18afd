// Feeds a byte stream of pipelined requests to the core's request reader
// twice: whole, and in pieces of a size the input chooses. Both readings
// must give the same requests, bodies and refusals, in the same order, or
// a peer that splits its bytes differently would be read differently.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "http/request_reader.hpp"

namespace {

// Reads the requests of `stream`, given to the reader `piece` bytes at a
// time (all at once when 0), and writes down what it read.
std::string readAll(std::string_view stream, size_t piece) {
  http::detail::RequestReader reader(http::detail::ReaderLimits{256, 1024});
  std::string log;
  size_t fed = 0;
  // Gives the reader its next piece; false when the stream is used up.
  auto feed = [&]() {
    if (fed >= stream.size()) {
      return false;
    }
    const size_t want = piece == 0 ? stream.size() - fed : std::min(piece, stream.size() - fed);
    auto space = reader.ReadSpace(want);
    if (space.empty()) {
      return false;
    }
    const size_t n = std::min(space.size(), want);
    std::memcpy(space.data(), stream.data() + fed, n);
    reader.Commit(n);
    fed += n;
    return true;
  };
  for (int requests = 0; requests < 64; ++requests) {
    auto state = reader.ParseHead();
    while (state == http::detail::RequestReader::HeadState::kNeedMore && feed()) {
      state = reader.ParseHead();
    }
    if (state == http::detail::RequestReader::HeadState::kNeedMore) {
      log += reader.HeadStarted() ? "[partial head]" : "[end]";
      return log;
    }
    if (state == http::detail::RequestReader::HeadState::kRefused) {
      log += "[refused " + std::to_string(reader.Refused().status) + "]";
      return log;
    }
    http::Request request;
    reader.TakeRequest(request);
    log += "[" + request.method + " " + request.target + " " + std::to_string(request.version);
    for (const auto& field : request.headers.All()) {
      log += "|" + field.name + ":" + field.value;
    }
    log += "]{";
    char out[7];
    for (;;) {
      const auto step = reader.ReadBody(out, sizeof out);
      if (step.state == http::detail::RequestReader::BodyState::kData) {
        log.append(out, step.bytes);
        continue;
      }
      if (step.state == http::detail::RequestReader::BodyState::kNeedMore) {
        if (feed()) {
          continue;
        }
        const auto end = reader.EndOfInput();
        log += end == http::detail::RequestReader::BodyState::kDone ? "}" : "}[cut]";
        return log;
      }
      if (step.state == http::detail::RequestReader::BodyState::kMalformed) {
        log += "}[malformed]";
        return log;
      }
      break;
    }
    log += "}";
    reader.Next();
  }
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const size_t piece = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string whole = readAll(stream, 0);
  const std::string split = readAll(stream, piece);
  if (whole != split) {
    // The reading depends on how the bytes arrived.
    std::fprintf(stderr, "pieces of %zu\nwhole: %s\nsplit: %s\n", piece, whole.c_str(),
                 split.c_str());
    std::abort();
  }
  // Every request the frameworks see answers its accessors without fault.
  http::Request request = http::Request::Make("GET", std::string(stream.substr(0, 64)));
  (void)request.Path();
  (void)request.Query();
  (void)http::detail::CheckFraming(request);
  return 0;
}
