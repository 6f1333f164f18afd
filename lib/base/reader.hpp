#pragma once
// A source of bytes read in pieces: request bodies, uploaded files, buffers.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `size` bytes into `buffer`; 0 means the end of the data.
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
};

// Reads from a string it does not own.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buffer, size_t size) override {
    const size_t n = size < data_.size() - offset_ ? size : data_.size() - offset_;
    data_.copy(buffer, n, offset_);
    offset_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t offset_ = 0;
};

// Reads everything that is left. Fails (code kTooLarge) when more than
// `limit` bytes arrive, so that one reader can never make the caller
// allocate without bound.
inline Result<std::string> ReadAll(Reader& reader, size_t limit) {
  std::string out;
  char chunk[16384];
  for (;;) {
    auto n = reader.Read(chunk, sizeof chunk);
    if (!n) {
      return n.error();
    }
    if (*n == 0) {
      return out;
    }
    if (out.size() + *n > limit) {
      return Error{"body too large", ErrorCode::kTooLarge};
    }
    out.append(chunk, *n);
  }
}

}  // namespace base
