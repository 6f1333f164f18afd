#include "http/line_writer.hpp"

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http {

struct LineWriter::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    {
      std::lock_guard lock(wakeMutex);
      stopping = true;
    }
    wake.notify_one();
    if (thread.joinable()) {
      thread.join();
    }
    writeAll({});
  }

  // One loop's lines. On a cache line of its own: only its loop adds to it.
  struct alignas(64) Batch {
    std::mutex mutex;  // guards pieces and bytes
    // Whole texts, each piece at most kPieceBytes unless one text is longer.
    std::vector<std::string> pieces;
    size_t bytes = 0;
  };

  // Loops beyond this many write each text at once.
  static constexpr size_t kLoops = 64;

  // The batch for `loop`; with `claim`, a free one becomes its batch when
  // it has none. A batch stays with its loop's address: a loop made later
  // at the same address takes it over.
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

  // Adds `text` to the batch; true when the batch is then full.
  static bool append(Batch& batch, std::string_view text) {
    std::lock_guard lock(batch.mutex);
    if (batch.pieces.empty() ||
        (!batch.pieces.back().empty() && batch.pieces.back().size() + text.size() > kPieceBytes)) {
      batch.pieces.emplace_back().reserve(kPieceBytes);
    }
    batch.pieces.back() += text;
    batch.bytes += text.size();
    return batch.bytes >= kMaxGatheredBytes;
  }

  // Moves what `batch` gathered behind `taken`. Under `writing`.
  void take(Batch& batch) {
    std::lock_guard lock(batch.mutex);
    for (auto& piece : batch.pieces) {
      taken.push_back(std::move(piece));
    }
    batch.pieces.clear();
    batch.bytes = 0;
  }

  // Writes what was taken, then `then` (in the last piece when it fits).
  // Under `writing`.
  void writeTaken(std::string_view then) {
    if (!then.empty() && !taken.empty() && taken.back().size() + then.size() <= kPieceBytes) {
      taken.back() += then;
      then = {};
    }
    for (const auto& piece : taken) {
      sink(piece);
    }
    if (!then.empty()) {
      sink(then);
    }
    taken.clear();
  }

  // What `batch` gathered, then `then`.
  void writeBatch(Batch& batch, std::string_view then) {
    std::lock_guard lock(writing);
    take(batch);
    writeTaken(then);
  }

  // What every batch gathered, then `then`.
  void writeAll(std::string_view then) {
    std::lock_guard lock(writing);
    for (size_t i = 0; i < kLoops && loops[i].load(std::memory_order_acquire) != nullptr; ++i) {
      take(batches[i]);
    }
    writeTaken(then);
  }

  // Tells the writer thread (started by the first text) that a batch has
  // lines. It is told once until it takes them.
  void wakeWriter() {
    std::call_once(started, [this] { thread = std::thread([this] { run(); }); });
    if (pending.exchange(true, std::memory_order_acq_rel)) {
      return;
    }
    { const std::lock_guard lock(wakeMutex); }  // not between its look and its wait
    wake.notify_one();
  }

  // The writer thread: it writes every batch when told, then gathers.
  void run() {
    for (;;) {
      {
        std::unique_lock lock(wakeMutex);
        wake.wait(lock, [this] { return stopping || pending.load(std::memory_order_acquire); });
        if (stopping) {
          return;  // the last owner writes what is left
        }
      }
      pending.store(false, std::memory_order_release);
      writeAll({});
      std::unique_lock lock(wakeMutex);
      if (wake.wait_for(lock, kGatherFor, [this] { return stopping; })) {
        return;
      }
    }
  }

  std::array<std::atomic<const boost::asio::io_context*>, kLoops> loops{};
  std::array<Batch, kLoops> batches;
  const Sink sink;

  std::mutex writing;              // one writer at a time, so that texts keep their order
  std::vector<std::string> taken;  // under writing

  std::atomic<bool> pending{false};  // the writer was told of lines it has not taken
  std::mutex wakeMutex;              // guards stopping
  std::condition_variable wake;
  bool stopping = false;
  std::once_flag started;
  std::thread thread;
};

LineWriter::LineWriter(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

void LineWriter::Write(boost::asio::io_context* loop, std::string_view text) const {
  if (loop == nullptr) {
    state_->writeAll(text);
    return;
  }
  const bool onLoop = loop->get_executor().running_in_this_thread();
  State::Batch* batch = state_->find(loop, onLoop);
  if (batch == nullptr) {
    const std::lock_guard lock(state_->writing);
    state_->sink(text);
    return;
  }
  if (!onLoop) {
    state_->writeBatch(*batch, text);
    return;
  }
  if (State::append(*batch, text)) {
    state_->writeBatch(*batch, {});  // the sink is behind: wait for it here
    return;
  }
  state_->wakeWriter();
}

void LineWriter::Flush() const {
  state_->writeAll({});
}

}  // namespace http
