#include "mosaic/file_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace mosaic {
namespace {

// The system's message for an error number (strerror is not safe across threads).
std::string systemMessage(int err) {
  char buffer[256];
  return std::string(strerror_r(err, buffer, sizeof buffer));
}

}  // namespace

base::Result<FileReader> FileReader::Open(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return base::Error{"open " + path + ": " + systemMessage(errno)};
  }
  return FileReader(std::move(fd), path);
}

base::Result<size_t> FileReader::Read(char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer, size);
    if (n >= 0) {
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) {
      return base::Error{"read " + path_ + ": " + systemMessage(errno)};
    }
  }
}

}  // namespace mosaic
