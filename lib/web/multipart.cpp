#include "web/multipart.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/temp_file.hpp"
#include "base/text.hpp"
#include "web/mime.hpp"

namespace web {

namespace {

constexpr std::string_view kEndOfBody = "multipart: unexpected end of body";
constexpr std::string_view kTooLarge = "multipart: message too large";

// The last element of a slash-separated path, as a file name.
std::string baseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') {
    name.remove_suffix(1);
  }
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos && name.size() > 1) {
    name.remove_prefix(slash + 1);
  }
  return std::string(name);
}

// Buffered reading of the body with look-ahead for the boundary delimiter.
class Scanner {
 public:
  Scanner(base::Reader& in, std::string_view boundary, size_t capacity)
      : in_(in), delimiter_("\r\n--" + std::string(boundary)), data_(capacity) {
    // The first delimiter may open the body without a line break before it.
    data_[0] = '\r';
    data_[1] = '\n';
    end_ = 2;
  }

  // Reads more data, moving what is left to the front first. False at the
  // end of the body.
  base::Result<bool> Fill() {
    if (begin_ > 0) {
      std::memmove(data_.data(), data_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == data_.size() || eof_) {
      return !eof_;
    }
    auto n = in_.Read(data_.data() + end_, data_.size() - end_);
    if (!n) {
      return n.error();
    }
    if (*n == 0) {
      eof_ = true;
      return false;
    }
    end_ += *n;
    return true;
  }

  // Fill, where the body may not end yet: its end is an error.
  base::Status FillBeforeEnd() {
    auto more = Fill();
    if (!more) {
      return more.error();
    }
    if (!*more) {
      return base::Error{std::string(kEndOfBody)};
    }
    return {};
  }

  // Passes the content up to the next delimiter to `sink` and consumes the
  // delimiter.
  template <class Sink>
  base::Status CopyUntilDelimiter(Sink&& sink) {
    const size_t dlen = delimiter_.size();
    for (;;) {
      const std::string_view window(data_.data() + begin_, end_ - begin_);
      size_t from = 0;
      size_t keep = window.size();  // bytes that may not be passed on yet
      while (true) {
        const size_t at = window.find(delimiter_, from);
        if (at == std::string_view::npos) {
          // A delimiter may still begin in the last dlen bytes.
          keep = window.size() > dlen ? dlen : window.size();
          break;
        }
        if (at + dlen == window.size()) {
          keep = window.size() - at;  // need the byte after it
          break;
        }
        const char next = window[at + dlen];
        if (next == '-' || next == '\r' || next == '\n' || next == ' ' || next == '\t') {
          if (auto status = sink(window.substr(0, at)); !status) {
            return status;
          }
          begin_ += at + dlen;
          return {};
        }
        from = at + 1;  // the boundary text inside the content, not a delimiter
      }
      if (const size_t ready = window.size() - keep; ready > 0) {
        if (auto status = sink(window.substr(0, ready)); !status) {
          return status;
        }
        begin_ += ready;
      }
      if (auto filled = FillBeforeEnd(); !filled) {
        return filled.error();
      }
    }
  }

  // Ensures `n` buffered bytes; false when the body ends first.
  base::Result<bool> Ensure(size_t n) {
    while (end_ - begin_ < n) {
      auto more = Fill();
      if (!more) {
        return more.error();
      }
      if (!*more) {
        return false;
      }
    }
    return true;
  }

  std::string_view Buffered() const { return {data_.data() + begin_, end_ - begin_}; }

  // One line without its CRLF, at most `limit` bytes long. The view is valid
  // until the next read.
  base::Result<std::string_view> ReadLine(size_t limit, std::string_view tooLong) {
    size_t searched = 0;
    for (;;) {
      const std::string_view window = Buffered();
      const size_t at = window.find("\r\n", searched);
      if (at != std::string_view::npos) {
        if (at > limit) {
          return base::Error{std::string(tooLong)};
        }
        begin_ += at + 2;
        return window.substr(0, at);
      }
      if (window.size() > limit + 1) {
        return base::Error{std::string(tooLong)};
      }
      searched = window.empty() ? 0 : window.size() - 1;
      if (auto filled = FillBeforeEnd(); !filled) {
        return filled.error();
      }
    }
  }

 private:
  base::Reader& in_;
  std::string delimiter_;
  std::vector<char> data_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace

namespace {

// The whole header block must fit the scanner's buffer.
MultipartLimits clampHeaderLimit(MultipartLimits limits) {
  limits.maxHeaderBytes = std::min<size_t>(limits.maxHeaderBytes, size_t{1} << 20);
  return limits;
}

}  // namespace

// Collects parts into a Form, enforcing the limits.
class FormBuilder {
 public:
  FormBuilder(base::Reader& body, std::string_view boundary, const MultipartLimits& limits)
      : limits_(clampHeaderLimit(limits)),
        scanner_(
            body, boundary,
            std::max<size_t>(size_t{64} << 10, limits_.maxHeaderBytes + boundary.size() + 16)) {}

  base::Result<Form> Run() {
    // Whatever comes before the first delimiter is a preamble, ignored.
    if (auto status = scanner_.CopyUntilDelimiter([](std::string_view) { return base::Status{}; });
        !status) {
      return status.error();
    }
    size_t parts = 0;
    for (;;) {
      auto last = readBoundaryEnd();
      if (!last) {
        return last.error();
      }
      if (*last) {
        return std::move(form_);
      }
      if (++parts > limits_.maxParts) {
        return base::Error{"multipart: too many parts"};
      }
      if (auto status = readPart(); !status) {
        return status.error();
      }
    }
  }

 private:
  // After a delimiter: "--" ends the body; otherwise blanks and a CRLF
  // begin the next part. True for the end.
  base::Result<bool> readBoundaryEnd() {
    auto have = scanner_.Ensure(2);
    if (!have) {
      return have.error();
    }
    if (!*have) {
      return base::Error{std::string(kEndOfBody)};
    }
    if (scanner_.Buffered().substr(0, 2) == "--") {
      return true;
    }
    auto line = scanner_.ReadLine(limits_.maxHeaderBytes, "multipart: malformed boundary line");
    if (!line) {
      return line.error();
    }
    if (!base::Trim(*line, base::kSpaceAndTab).empty()) {
      return base::Error{"multipart: malformed boundary line"};
    }
    return false;
  }

  base::Result<PartHeader> readHeader() {
    PartHeader header;
    size_t used = 0;
    std::string name;
    std::string value;
    bool pending = false;
    for (;;) {
      const size_t left = limits_.maxHeaderBytes - used;
      auto line = scanner_.ReadLine(left, "multipart: part header too large");
      if (!line) {
        return line.error();
      }
      used += line->size() + 2;
      if (used > limits_.maxHeaderBytes) {
        return base::Error{"multipart: part header too large"};
      }
      if (line->empty()) {
        break;
      }
      if (line->front() == ' ' || line->front() == '\t') {
        if (!pending) {
          return base::Error{"multipart: malformed part header"};
        }
        value += ' ';
        value += base::Trim(*line, base::kSpaceAndTab);
        continue;
      }
      if (pending) {
        header.Add(std::move(name), std::move(value));
      }
      const size_t colon = line->find(':');
      if (colon == std::string_view::npos || colon == 0 ||
          base::Trim(line->substr(0, colon), base::kSpaceAndTab).size() != colon) {
        return base::Error{"multipart: malformed part header"};
      }
      name = std::string(line->substr(0, colon));
      value = std::string(base::Trim(line->substr(colon + 1), base::kSpaceAndTab));
      pending = true;
    }
    if (pending) {
      header.Add(std::move(name), std::move(value));
    }
    return header;
  }

  base::Status readPart() {
    auto header = readHeader();
    if (!header) {
      return header.error();
    }
    std::string name;
    std::string filename;
    if (auto disposition = ParseMediaType(header->Get("Content-Disposition"));
        disposition && disposition->type == "form-data") {
      name = disposition->Param("name");
      filename = disposition->Param("filename");
    }
    if (name.empty()) {
      return scanner_.CopyUntilDelimiter([](std::string_view) { return base::Status{}; });
    }
    if (filename.empty()) {
      return readField(std::move(name));
    }
    return readFile(std::move(name), baseName(filename), std::move(header.value()));
  }

  base::Status readField(std::string name) {
    std::string value;
    auto status = scanner_.CopyUntilDelimiter([&](std::string_view chunk) -> base::Status {
      if (chunk.size() > limits_.maxFieldBytes - fieldBytes_) {
        return base::Error{std::string(kTooLarge), base::ErrorCode::kTooLarge};
      }
      fieldBytes_ += chunk.size();
      value.append(chunk);
      return {};
    });
    if (!status) {
      return status;
    }
    form_.values.Add(std::move(name), std::move(value));
    return {};
  }

  base::Status readFile(std::string name, std::string filename, PartHeader header) {
    FilePart part;
    part.filename_ = std::move(filename);
    part.header_ = std::move(header);
    // File content stays in memory while the form's memory bound allows,
    // and moves to a temporary file past it.
    auto content = std::make_shared<base::SpillBuffer>(limits_.maxMemory - memoryBytes_);
    auto status = scanner_.CopyUntilDelimiter([&](std::string_view chunk) -> base::Status {
      if (chunk.size() > limits_.maxFileBytes - fileBytes_) {
        return base::Error{std::string(kTooLarge), base::ErrorCode::kTooLarge};
      }
      fileBytes_ += chunk.size();
      part.size_ += chunk.size();
      if (auto stored = content->Append(chunk); !stored) {
        return base::Error{"multipart: " + stored.error().message};
      }
      return {};
    });
    if (!status) {
      return status;
    }
    if (content->InMemory()) {
      memoryBytes_ += part.size_;
    }
    part.content_ = std::move(content);
    form_.files[std::move(name)].push_back(std::move(part));
    return {};
  }

  MultipartLimits limits_;
  Scanner scanner_;
  Form form_;
  uint64_t fieldBytes_ = 0;
  uint64_t fileBytes_ = 0;
  uint64_t memoryBytes_ = 0;
};

void PartHeader::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

std::string PartHeader::Get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (base::EqualsIgnoreCase(key, name)) {
      return value;
    }
  }
  return {};
}

base::Result<std::unique_ptr<base::Reader>> FilePart::Open() const {
  auto content = content_ ? content_ : std::make_shared<const base::SpillBuffer>(0);
  return std::unique_ptr<base::Reader>(
      std::make_unique<base::SpillReader>(std::move(content), /*cutShort=*/false));
}

const FilePart* Form::File(std::string_view name) const {
  const auto it = files.find(name);
  return it == files.end() || it->second.empty() ? nullptr : &it->second.front();
}

std::optional<std::string> FormDataBoundary(std::string_view contentType) {
  auto media = ParseMediaType(contentType);
  if (!media || media->type != "multipart/form-data") {
    return std::nullopt;
  }
  std::string boundary = media->Param("boundary");
  if (boundary.empty()) {
    return std::nullopt;
  }
  return boundary;
}

base::Result<Form> ReadMultipartForm(base::Reader& body, std::string_view boundary,
                                     const MultipartLimits& limits) {
  if (boundary.empty() || boundary.size() > 200) {
    return base::Error{"multipart: invalid boundary"};
  }
  FormBuilder builder(body, boundary, limits);
  return builder.Run();
}

}  // namespace web
