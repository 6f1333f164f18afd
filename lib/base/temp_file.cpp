#include "base/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/env.hpp"

namespace base {

namespace {

// "temporary file <what> <path>: <the system's error>"
Error systemError(std::string_view what, std::string_view path) {
  const int error = errno;
  std::string message = "temporary file: cannot ";
  message += what;
  message += ' ';
  message += path;
  message += ": ";
  message += std::strerror(error);
  return Error{std::move(message)};
}

}  // namespace

Result<std::shared_ptr<TempFile>> TempFile::Create() {
  std::string path = GetEnvOr("TMPDIR", "/tmp");
  path += "/upload-XXXXXX";
  const std::string pattern = path;  // mkostemp may leave the name half made
  UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd.valid()) {
    return systemError("create", pattern);
  }
  ::unlink(path.c_str());
  return std::make_shared<TempFile>(std::move(fd), std::move(path));
}

Status TempFile::Append(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return systemError("write", path_);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> TempFile::ReadAt(char* buffer, size_t size, uint64_t offset) const {
  for (;;) {
    const ssize_t n = ::pread(fd_.get(), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      return systemError("read", path_);
    }
  }
}

Status SpillBuffer::Append(std::string_view data) {
  if (file_ == nullptr && memory_.size() + data.size() > memoryBytes_) {
    // Past the memory bound: everything so far moves to a file.
    auto created = TempFile::Create();
    if (!created) {
      return created.error();
    }
    file_ = std::move(created.value());
    if (auto moved = file_->Append(memory_); !moved) {
      return moved;
    }
    std::string().swap(memory_);
  }
  if (file_ != nullptr) {
    if (auto written = file_->Append(data); !written) {
      return written;
    }
  } else {
    memory_.append(data);
  }
  size_ += data.size();
  return {};
}

Result<size_t> SpillBuffer::ReadAt(char* buffer, size_t size, uint64_t offset) const {
  if (offset >= size_) {
    return size_t{0};
  }
  const auto n = static_cast<size_t>(std::min<uint64_t>(size, size_ - offset));
  if (file_ != nullptr) {
    return file_->ReadAt(buffer, n, offset);
  }
  memory_.copy(buffer, n, static_cast<size_t>(offset));
  return n;
}

Result<size_t> SpillReader::Read(char* buffer, size_t size) {
  auto n = data_->ReadAt(buffer, size, offset_);
  if (!n) {
    return n;
  }
  if (*n == 0 && size > 0 && cutShort_) {
    return Error{"request body too large", ErrorCode::kTooLarge};
  }
  offset_ += *n;
  return n;
}

}  // namespace base
