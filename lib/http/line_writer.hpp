#pragma once
// Log lines written on event loops, gathered per loop and written by one
// writer thread of their own (base::OrderedLines): under load a request log
// costs one write(2) per millisecond or so for the lines of every loop
// together, and loops never queue on the file's lock.
//
// A text added on a thread that runs the given loop joins that loop's batch
// and wakes the writer. A text added anywhere else is written at once by
// the calling thread. Either way each text takes its place in one order
// when it is added: the log shows texts in the order they were made, across
// loops and threads too.
#include <string_view>

#include "base/ordered_lines.hpp"

namespace boost::asio {
class io_context;
}

namespace http {

class LineWriter {
 public:
  // Receives the texts to write, each one or more whole lines.
  using Sink = base::OrderedLines::Sink;
  static constexpr size_t kPieceBytes = base::OrderedLines::kPieceBytes;
  static constexpr auto kGatherFor = base::OrderedLines::kGatherFor;
  static constexpr size_t kMaxGatheredBytes = base::OrderedLines::kMaxGatheredBytes;

  // A stream of its own, written to `sink`.
  explicit LineWriter(Sink sink) : lines_(std::move(sink)) {}
  // Lines in the order of a stream that others write to as well (the
  // process's standard output).
  explicit LineWriter(base::OrderedLines lines) : lines_(std::move(lines)) {}

  // `text` (whole lines) joins the batch of `loop` when the calling thread
  // runs `loop`; otherwise, or with no loop, it is written at once.
  void Write(boost::asio::io_context* loop, std::string_view text) const;
  // Writes every line made before this call.
  void Flush() const { lines_.Flush(); }

 private:
  base::OrderedLines lines_;
};

}  // namespace http
