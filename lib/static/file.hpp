#pragma once
// Sends one regular file as the answer to a GET or HEAD request.
#include <filesystem>

#include "http/message.hpp"
#include "static/open_files.hpp"

namespace staticfiles {

enum class FileOutcome {
  kServed,      // an answer was written (200, 206, 304, 416, or 500 on a read error)
  kMissing,     // the file could not be opened; nothing was written
  kNotRegular,  // a directory, device, FIFO...; nothing was written
};

// Answers the request with the file at `path`:
// - the file is opened first and then examined through the open descriptor,
//   so what is sent is what was checked (and a FIFO cannot block the open);
// - Content-Type from the file name's extension, else guessed from the first
//   512 bytes; a Content-Type the caller set already is kept;
// - Last-Modified from the modification time, If-Modified-Since -> 304;
// - one byte range ("Range: bytes=...", honoured when If-Range allows) -> 206
//   with Content-Range, an unsatisfiable one -> 416; several ranges are
//   answered whole;
// - HEAD gets the same headers (with Content-Length) and no body; the content
//   is not read.
// Up to 64 KiB of the file is read into the response; a larger part is sent
// by the core from the open file in bounded pieces, so memory per download
// does not grow with the file. With `openFiles`, concurrent downloads of the
// same file share one open descriptor (see OpenFiles), so slow clients do
// not cost a descriptor each; without it each download keeps its own.
FileOutcome ServeFile(const http::Request& request, http::ResponseWriter& writer,
                      const std::filesystem::path& path, OpenFiles* openFiles = nullptr);

}  // namespace staticfiles
