#pragma once
// A file opened for reading, as a base::Reader; closed when it goes away.
#include <string>

#include "base/reader.hpp"
#include "base/result.hpp"

namespace mosaic {

class FileReader final : public base::Reader {
 public:
  // Opens the path; the error message is "open <path>: <system message>".
  static base::Result<FileReader> Open(const std::string& path);

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader() override;

  base::Result<size_t> Read(char* buffer, size_t size) override;

 private:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace mosaic
