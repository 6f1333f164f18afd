#include "http/round_writer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace http {

struct RoundWriter::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { flushAll(); }

  // One loop's lines. On a cache line of its own: only its loop touches it.
  struct alignas(64) Batch {
    std::mutex mutex;  // guards text and queued
    std::string text;
    bool queued = false;  // a step that writes the batch is on the loop
    // Held while the batch is written, so a loop's texts go out in order;
    // guards out, the text being written (kept to reuse its memory).
    std::mutex writing;
    std::string out;
  };

  // Loops beyond this many write each text at once.
  static constexpr size_t kLoops = 64;

  // The batch for `loop`; with `claim`, a free one becomes its batch when
  // it has none. A batch stays with its loop's address: a loop made later
  // at the same address takes it over, with whatever is gathered there
  // (written when the first loop went, see FlushStep).
  Batch* find(const boost::asio::io_context* loop, bool claim) {
    for (size_t i = 0; i < kLoops; ++i) {
      const auto* owner = loops[i].load(std::memory_order_acquire);
      if (owner == loop) {
        return &batches[i];
      }
      if (owner == nullptr) {
        if (!claim) {
          return nullptr;
        }
        if (loops[i].compare_exchange_strong(owner, loop, std::memory_order_acq_rel) ||
            owner == loop) {
          return &batches[i];
        }
      }
    }
    return nullptr;
  }

  // Writes what `batch` gathered, then `then`; `stepDone` when this is the
  // step the batch queued (so the next text queues another).
  void flush(Batch& batch, std::string_view then, bool stepDone) {
    std::lock_guard writing(batch.writing);
    {
      std::lock_guard lock(batch.mutex);
      batch.out.swap(batch.text);
      if (stepDone) {
        batch.queued = false;
      }
    }
    if (!batch.out.empty() && batch.out.size() + then.size() <= kPieceBytes) {
      batch.out += then;
      then = {};
    }
    if (!batch.out.empty()) {
      sink(batch.out);
    }
    if (!then.empty()) {
      sink(then);
    }
    batch.out.clear();
  }

  void flushAll() {
    for (size_t i = 0; i < kLoops && loops[i].load(std::memory_order_acquire) != nullptr; ++i) {
      flush(batches[i], {}, false);
    }
  }

  std::array<std::atomic<const boost::asio::io_context*>, kLoops> loops{};
  std::array<Batch, kLoops> batches;
  const Sink sink;
};

namespace {

// The step a batch queues on its loop: it writes the batch. When the loop
// is destroyed with the step still queued (a stopped server), destroying
// the step writes the batch instead.
class FlushStep {
 public:
  FlushStep(std::shared_ptr<RoundWriter::State> state, RoundWriter::State::Batch& batch)
      : state_(std::move(state)), batch_(&batch) {}
  FlushStep(FlushStep&& other) noexcept : state_(std::move(other.state_)), batch_(other.batch_) {}
  FlushStep& operator=(FlushStep&&) = delete;
  FlushStep(const FlushStep&) = delete;
  FlushStep& operator=(const FlushStep&) = delete;
  ~FlushStep() { run(); }

  void operator()() { run(); }

 private:
  void run() {
    if (auto state = std::move(state_)) {
      state->flush(*batch_, {}, true);
    }
  }

  std::shared_ptr<RoundWriter::State> state_;
  RoundWriter::State::Batch* batch_;
};

}  // namespace

RoundWriter::RoundWriter(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

void RoundWriter::Write(boost::asio::io_context* loop, std::string_view text) const {
  if (loop == nullptr) {
    state_->flushAll();
    state_->sink(text);
    return;
  }
  const bool onLoop = loop->get_executor().running_in_this_thread();
  State::Batch* batch = state_->find(loop, onLoop);
  if (batch == nullptr) {
    state_->sink(text);
    return;
  }
  if (!onLoop) {
    state_->flush(*batch, text, false);
    return;
  }
  bool full = false;
  {
    std::lock_guard lock(batch->mutex);
    full = !batch->text.empty() && batch->text.size() + text.size() > kPieceBytes;
  }
  if (full) {
    state_->flush(*batch, {}, false);  // a piece's worth: it goes now
  }
  bool queue = false;
  {
    std::lock_guard lock(batch->mutex);
    batch->text += text;
    queue = !batch->queued;
    batch->queued = true;
  }
  if (queue) {
    boost::asio::post(*loop, FlushStep(state_, *batch));
  }
}

void RoundWriter::WriteNow(boost::asio::io_context* loop, std::string_view text) const {
  if (loop == nullptr) {
    Write(nullptr, text);
    return;
  }
  State::Batch* batch = state_->find(loop, false);
  if (batch == nullptr) {
    state_->sink(text);
    return;
  }
  state_->flush(*batch, text, false);
}

void RoundWriter::Flush() const {
  state_->flushAll();
}

}  // namespace http
