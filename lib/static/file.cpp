#include "static/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "base/http_date.hpp"
#include "static/messages.hpp"
#include "web/mime.hpp"
#include "web/range.hpp"

namespace staticfiles {
namespace {

using Fd = base::UniqueFd;

constexpr size_t kSniffBytes = 512;
// Files up to this size are read into the response at once (one write, no
// file kept open); larger ones are streamed from the file.
constexpr uint64_t kBufferedBytes = uint64_t{64} * 1024;

// Reads exactly `length` bytes from `offset` on (fewer only at the end of
// the file) and appends them to `out`.
bool readAt(int fd, uint64_t offset, uint64_t length, std::string& out) {
  const size_t start = out.size();
  out.resize(start + length);
  uint64_t done = 0;
  while (done < length) {
    const ssize_t n =
        ::pread(fd, out.data() + start + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      out.resize(start);
      return false;
    }
    if (n == 0) {
      break;
    }
    done += static_cast<uint64_t>(n);
  }
  out.resize(start + done);
  return true;
}

// The extension of the last path element: from its last "." on.
std::string_view extensionOf(const std::string& fileName) {
  const std::string_view name(fileName);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

std::string contentTypeOf(int fd, const std::filesystem::path& path) {
  std::string type = web::TypeByExtension(extensionOf(path.filename().string()));
  if (!type.empty()) {
    return type;
  }
  std::string head;
  if (!readAt(fd, 0, kSniffBytes, head)) {
    head.clear();
  }
  return web::DetectContentType(head);
}

std::chrono::system_clock::time_point modificationTime(const struct stat& st) {
  const auto since =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

void answerReadFailure(http::ResponseWriter& writer) {
  writer.MutableBody().clear();
  writer.Header().Remove("Content-Length");
  writer.Header().Remove("Content-Range");
  writer.Header().Set("Content-Type", messages::kTextPlain);
  writer.OverrideStatus(500);
  writer.Write(messages::kReadFailed);
}

}  // namespace

FileOutcome ServeFile(const http::Request& request, http::ResponseWriter& writer,
                      const std::filesystem::path& path, OpenFiles* openFiles) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    return FileOutcome::kMissing;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return FileOutcome::kMissing;
  }
  if (!S_ISREG(st.st_mode)) {
    return FileOutcome::kNotRegular;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  const auto modified = modificationTime(st);
  auto& headers = writer.Header();
  if (modified.time_since_epoch().count() > 0) {
    headers.Set("Last-Modified", base::FormatHttpDate(modified));
  }
  // Without entity tags, If-None-Match cannot match; when it is sent it
  // takes the place of If-Modified-Since.
  if (!request.headers.Has("If-None-Match") &&
      web::NotModifiedSince(request.headers.Get("If-Modified-Since"), modified)) {
    headers.Remove("Content-Type");
    writer.WriteHeader(304);
    return FileOutcome::kServed;
  }
  if (!headers.Has("Content-Type")) {
    headers.Set("Content-Type", contentTypeOf(fd.get(), path));
  }
  headers.Set("Accept-Ranges", "bytes");

  web::ByteRange range{0, size};
  int status = 200;
  const auto rangeHeader = request.headers.Get("Range");
  if (!rangeHeader.empty() && web::IfRangeAllows(request.headers.Get("If-Range"), modified)) {
    const auto decision = web::ParseRange(rangeHeader, size);
    if (decision.kind == web::RangeDecision::Kind::Unsatisfiable) {
      headers.Set("Content-Range", web::UnsatisfiedContentRange(size));
      headers.Set("Content-Type", messages::kTextPlain);
      writer.WriteHeader(416);
      writer.Write(messages::kRangeNotSatisfiable);
      return FileOutcome::kServed;
    }
    if (decision.kind == web::RangeDecision::Kind::Partial) {
      range = decision.range;
      status = 206;
      headers.Set("Content-Range", web::ContentRange(range, size));
    }
  }
  writer.WriteHeader(status);
  if (request.method == "HEAD") {
    // The core sends no body for HEAD; the length is what a GET would get.
    headers.Set("Content-Length", std::to_string(range.length));
    return FileOutcome::kServed;
  }
  if (range.length > kBufferedBytes) {
    // Large files go out in pieces straight from the file; the length
    // promised is the range's, and a file that shrinks under us ends the
    // connection early rather than sending something else. A descriptor
    // another download of this very file holds already serves this one too
    // (the one opened here then closes), so slow clients of a popular file
    // cost no descriptor each.
    if (openFiles == nullptr) {
      writer.SendFile(std::move(fd), range.start, range.length);
    } else {
      writer.SendFile(openFiles->Share(std::move(fd), st), range.start, range.length);
    }
    return FileOutcome::kServed;
  }
  auto& body = writer.MutableBody();
  body.reserve(body.size() + range.length);
  // A read failure, or a file that shrank under us so that the promised
  // range cannot be sent, both end in the failure answer.
  if (!readAt(fd.get(), range.start, range.length, body) ||
      (status == 206 && body.size() != range.length)) {
    answerReadFailure(writer);
  }
  return FileOutcome::kServed;
}

}  // namespace staticfiles
