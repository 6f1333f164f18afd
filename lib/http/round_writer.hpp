#pragma once
// Lines written on event loops, gathered per loop and handed on together
// once per loop round: a request log costs one write(2) for all the lines of
// the requests a loop served in one go, instead of one per line, and loops
// no longer queue on the file's lock for every line.
//
// A text added on a thread that runs the given loop joins that loop's batch;
// the first text of a batch queues a step on the loop that writes the batch.
// The step runs after the work that was ready with it, and before the loop
// can wait for more, so nothing is held while the loop sleeps (a handler that
// blocks holds its loop's round until it returns or the loop's next thread,
// which the pool adds for it, takes the step). A text added anywhere else is
// written at once, after what is still gathered for its loop, so each loop's
// lines keep their order. A batch goes out before it would grow past
// kPieceBytes, which a pipe keeps apart from other writers' texts, and a
// text is never split (a longer one goes alone): lines of different loops
// never mix.
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace http {

class RoundWriter {
 public:
  // Receives the texts to write, each one or more whole lines.
  using Sink = std::function<void(std::string_view)>;
  // What a pipe writes without mixing it with other writers (PIPE_BUF).
  // Each text handed to the sink is whole texts of Write, at most this long
  // unless one alone is longer.
  static constexpr size_t kPieceBytes = 4096;

  explicit RoundWriter(Sink sink);
  // Copies share the batches.
  RoundWriter(const RoundWriter&) = default;
  RoundWriter& operator=(const RoundWriter&) = default;
  // The last copy, and the last step queued, write what is still gathered.
  ~RoundWriter() = default;

  // `text` (whole lines) joins the batch of `loop` when the calling thread
  // runs `loop`; otherwise, or with no loop, it is written at once.
  void Write(boost::asio::io_context* loop, std::string_view text) const;
  // `text` goes at once, after what `loop` gathered: a request's last line,
  // so that its lines are written before its answer goes out.
  void WriteNow(boost::asio::io_context* loop, std::string_view text) const;
  // Writes every batch now: before a line that must follow them (a stop's
  // last line), and before the process ends.
  void Flush() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace http
