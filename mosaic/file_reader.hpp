#pragma once
// A file opened for reading, as a base::Reader; closed when it goes away.
#include <string>
#include <utility>

#include "base/fd.hpp"
#include "base/reader.hpp"
#include "base/result.hpp"

namespace mosaic {

class FileReader final : public base::Reader {
 public:
  // Opens the path; the error message is "open <path>: <system message>".
  static base::Result<FileReader> Open(const std::string& path);

  base::Result<size_t> Read(char* buffer, size_t size) override;

 private:
  FileReader(base::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  base::UniqueFd fd_;
  std::string path_;
};

}  // namespace mosaic
