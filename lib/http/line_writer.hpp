#pragma once
// Log lines written on event loops, gathered per loop and written by one
// writer thread of their own: under load a request log costs one write(2)
// per millisecond or so for the lines of every loop together, instead of
// one per round of each loop, and loops never queue on the file's lock.
//
// A text added on a thread that runs the given loop joins that loop's batch
// and wakes the writer, which writes every batch at once, then gathers for
// kGatherFor before it writes again: a lone line goes out as soon as the
// writer wakes, lines that come in a stream go out together. A text added
// anywhere else is written at once by the calling thread, after what is
// still gathered for its loop, so each loop's lines keep their order.
// Batches go out in pieces of whole texts, at most kPieceBytes each unless
// one text alone is longer, which a pipe keeps apart from other writers'
// texts: lines never mix.
//
// When the sink falls behind (standard output is a pipe that nobody reads),
// a loop whose batch holds kMaxGatheredBytes writes it itself and waits for
// the sink, as it would without the writer: what is held stays bounded.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace http {

class LineWriter {
 public:
  // Receives the texts to write, each one or more whole lines.
  using Sink = std::function<void(std::string_view)>;
  // What a pipe writes without mixing it with other writers (PIPE_BUF).
  static constexpr size_t kPieceBytes = 4096;
  // How long the writer gathers after a write before it writes again.
  static constexpr std::chrono::microseconds kGatherFor{1000};
  // A loop's batch at most, before the loop writes it itself.
  static constexpr size_t kMaxGatheredBytes = size_t{1} << 20;

  explicit LineWriter(Sink sink);
  // Copies share the batches and the writer thread.
  LineWriter(const LineWriter&) = default;
  LineWriter& operator=(const LineWriter&) = default;
  // The last copy stops the writer thread and writes what is still gathered.
  ~LineWriter() = default;

  // `text` (whole lines) joins the batch of `loop` when the calling thread
  // runs `loop`; otherwise, or with no loop, it is written at once (after
  // every batch, with no loop).
  void Write(boost::asio::io_context* loop, std::string_view text) const;
  // Writes every batch now: before a line that must follow them (a stop's
  // last line), and before the process ends.
  void Flush() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace http
