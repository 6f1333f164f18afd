#pragma once
// Console lines on standard output. Each call writes whole lines, so lines
// of concurrent requests never mix. An application's Console gathers the
// lines written on an event loop for the requests it serves, which a writer
// thread writes together (http::LineWriter); the free functions write at
// once. All of them keep one order: the order the lines were made in.
#include <string_view>

#include "http/line_writer.hpp"

namespace varnel {

// The framework's own lines: "[varnel] " and the text, one line, its
// control characters escaped (base::EscapeForLog).
void Log(std::string_view text);

// A line without prefix (a program's own lines), escaped the same way.
void Print(std::string_view text);

// The request lines of an application's stages. Copies share one console.
class Console {
 public:
  // Standard output.
  Console();
  explicit Console(http::LineWriter::Sink sink) : writer_(std::move(sink)) {}

  // "[varnel] " and the text, as Log writes it. For a request that `loop`
  // serves (http::ResponseWriter::Loop), on that loop's thread, the line
  // joins the loop's batch; otherwise it is written at once, after every
  // line gathered.
  void Log(std::string_view text, boost::asio::io_context* loop = nullptr) const;
  // Writes every line gathered.
  void Flush() const { writer_.Flush(); }

 private:
  http::LineWriter writer_;
};

}  // namespace varnel
