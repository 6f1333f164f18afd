#pragma once
// Conditional and byte-range requests for static content.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace web {

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

// What to send for a Range header against content of `size` bytes.
struct RangeDecision {
  enum class Kind {
    Whole,          // 200 with everything: no header, another unit, or several ranges
    Partial,        // 206 with `range` and its Content-Range
    Unsatisfiable,  // 416 with "Content-Range: bytes */size"
  };
  Kind kind = Kind::Whole;
  ByteRange range;
};

// Reads "bytes=first-last", "bytes=first-" and "bytes=-suffix". One
// satisfiable range is served; a request for several is answered whole
// (allowed, and it avoids multipart/byteranges). A malformed byte range, or
// one that starts beyond the end, is unsatisfiable.
RangeDecision ParseRange(std::string_view header, uint64_t size);

// "bytes 0-99/1000" for a partial answer.
std::string ContentRange(const ByteRange& range, uint64_t size);

// "bytes */1000" for a 416 answer.
std::string UnsatisfiedContentRange(uint64_t size);

// True when a GET or HEAD with this If-Modified-Since value should get 304:
// the header is a valid HTTP date and the content (to the second) is not
// newer. An empty or invalid header, or a modification time at the Unix
// epoch (unknown), never gives 304.
bool NotModifiedSince(std::string_view ifModifiedSince,
                      std::chrono::system_clock::time_point modified);

// True when a Range request should be honoured given its If-Range value:
// always when the header is empty, else only when it is the exact
// modification time (entity tags never match: none are sent).
bool IfRangeAllows(std::string_view ifRange, std::chrono::system_clock::time_point modified);

}  // namespace web
