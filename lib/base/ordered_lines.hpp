#pragma once
// Lines for one stream (standard output, a log file, a test's recorder), in
// the order they were made, from any thread, gathered or not.
//
// Every text takes a number from one counter when it is added. A text
// gathered for a source (an event loop) joins that source's batch; a writer
// thread of the stream's own writes every batch together, merged by number:
// a lone text goes out as soon as the writer wakes, then it gathers for
// kGatherFor, so texts that come in a stream go out a few per write. A text
// written at once goes out before WriteNow returns, after every text made
// before it, gathered anywhere. So the stream shows texts in the order they
// were made, within a request and across requests and threads alike.
//
// Texts go to the sink in pieces of whole texts, at most kPieceBytes each
// unless one text alone is longer, which a pipe keeps apart from other
// writers' texts: lines never mix. When the sink falls behind, a source
// whose batch holds kMaxGatheredBytes writes what is gathered itself and
// waits for the sink: what is held stays bounded.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace base {

class OrderedLines {
 public:
  // Receives the texts to write, each one or more whole lines.
  using Sink = std::function<void(std::string_view)>;
  // What a pipe writes without mixing it with other writers (PIPE_BUF).
  static constexpr size_t kPieceBytes = 4096;
  // How long the writer gathers after a write before it writes again.
  static constexpr std::chrono::microseconds kGatherFor{1000};
  // A source's batch at most, before the source writes it itself.
  static constexpr size_t kMaxGatheredBytes = size_t{1} << 20;
  // Sources beyond this many write each text at once.
  static constexpr size_t kSources = 64;

  explicit OrderedLines(Sink sink);
  // Copies share the batches, the counter and the writer thread; the last
  // copy stops the thread and writes what is still gathered.
  OrderedLines(const OrderedLines&) = default;
  OrderedLines& operator=(const OrderedLines&) = default;
  OrderedLines(OrderedLines&&) noexcept = default;
  OrderedLines& operator=(OrderedLines&&) noexcept = default;
  ~OrderedLines() = default;

  // The process's standard output and standard error, each shared by every
  // part of the program that writes there. They last as long as the
  // process: threads may still write while it exits, and what is gathered
  // is written when it exits (std::exit, or main returning).
  static const OrderedLines& StandardOutput();
  static const OrderedLines& StandardError();

  // Gathers `text` (whole lines) for `source`, for the writer thread.
  void Gather(const void* source, std::string_view text) const;
  // Writes `text` before returning, after every text made before it.
  void WriteNow(std::string_view text) const;
  // Writes every text made before this call.
  void Flush() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace base
