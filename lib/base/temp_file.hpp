#pragma once
// Temporary storage for data too large to keep in memory: a file without a
// name, and a buffer that moves to one past a bound (request bodies,
// uploaded files).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "base/reader.hpp"
#include "base/result.hpp"

namespace base {

// A file created in TMPDIR (or /tmp) and unlinked at once, so that it goes
// with its descriptor, also when the process dies. Its errors name the path
// it was made as and the system's error.
class TempFile {
 public:
  static Result<std::shared_ptr<TempFile>> Create();
  TempFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Status Append(std::string_view data);
  Result<size_t> ReadAt(char* buffer, size_t size, uint64_t offset) const;

 private:
  UniqueFd fd_;
  std::string path_;  // unlinked: for messages only
};

// Bytes appended in memory up to `memoryBytes`; past that all of them are
// in a temporary file. Readers read from the first byte.
class SpillBuffer {
 public:
  explicit SpillBuffer(size_t memoryBytes) : memoryBytes_(memoryBytes) {}

  Status Append(std::string_view data);
  uint64_t Size() const { return size_; }
  bool InMemory() const { return file_ == nullptr; }
  // Copies of up to `size` bytes from `offset` on; 0 at the end.
  Result<size_t> ReadAt(char* buffer, size_t size, uint64_t offset) const;

 private:
  size_t memoryBytes_;
  std::string memory_;
  std::shared_ptr<TempFile> file_;
  uint64_t size_ = 0;
};

// Reads a shared buffer from its first byte; when `cutShort` is set, the
// data ended at a size bound, and a read past it fails with kTooLarge.
class SpillReader final : public Reader {
 public:
  SpillReader(std::shared_ptr<const SpillBuffer> data, bool cutShort)
      : data_(std::move(data)), cutShort_(cutShort) {}
  Result<size_t> Read(char* buffer, size_t size) override;

 private:
  std::shared_ptr<const SpillBuffer> data_;
  bool cutShort_;
  uint64_t offset_ = 0;
};

}  // namespace base
