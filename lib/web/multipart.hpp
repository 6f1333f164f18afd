#pragma once
// multipart/form-data bodies, read as a stream: plain fields into memory,
// file parts into memory up to a budget and into temporary files beyond it.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/reader.hpp"
#include "base/result.hpp"
#include "base/temp_file.hpp"
#include "web/form.hpp"

namespace web {

struct MultipartLimits {
  // File content held in memory, all file parts together; a part that would
  // go beyond it is written to a temporary file instead.
  uint64_t maxMemory = uint64_t{10} << 20;
  // Plain field values, all together.
  uint64_t maxFieldBytes = uint64_t{10} << 20;
  // File content in all, memory and disk together (no bound by default; the
  // HTTP layer's body limit applies first).
  uint64_t maxFileBytes = std::numeric_limits<uint64_t>::max();
  // Parts of any kind.
  size_t maxParts = 1000;
  // The header block of one part.
  size_t maxHeaderBytes = 16 << 10;
};

// The header lines of one part, names compared without regard to case.
class PartHeader {
 public:
  void Add(std::string name, std::string value);
  // The first value of `name`, or "".
  std::string Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// One uploaded file. Copies share the content; the content (and its
// temporary file, which has no name on disk) lives as long as a copy or an
// opened reader does.
class FilePart {
 public:
  const std::string& Filename() const { return filename_; }
  const PartHeader& Header() const { return header_; }
  uint64_t Size() const { return size_; }
  bool InMemory() const { return content_ == nullptr || content_->InMemory(); }

  // A reader over the whole content, from its first byte; each call gives
  // an independent reader.
  base::Result<std::unique_ptr<base::Reader>> Open() const;

 private:
  friend class FormBuilder;
  std::string filename_;
  PartHeader header_;
  uint64_t size_ = 0;
  std::shared_ptr<const base::SpillBuffer> content_;
};

struct Form {
  // Plain fields (parts without a file name), in the order they came.
  Values values;
  // File parts by field name, in the order they came.
  std::map<std::string, std::vector<FilePart>, std::less<>> files;

  // The first file of the field, or nullptr.
  const FilePart* File(std::string_view name) const;
};

// The boundary when the Content-Type value is multipart/form-data with a
// non-empty boundary parameter; nullopt otherwise.
std::optional<std::string> FormDataBoundary(std::string_view contentType);

// Reads a whole multipart body. Parts without a form-data name are skipped;
// a part with a non-empty filename parameter is a file (its name reduced to
// the last path element), any other a plain field. A malformed or cut-off
// body, a reader error, or a body beyond the limits is an error (the last
// with code kTooLarge), and whatever was read is released.
base::Result<Form> ReadMultipartForm(base::Reader& body, std::string_view boundary,
                                     const MultipartLimits& limits = {});

}  // namespace web
