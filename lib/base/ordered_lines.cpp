#include "base/ordered_lines.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/console.hpp"

namespace base {
namespace {

// Texts in the order of their numbers: `text` holds them one after another,
// each mark its number and where it ends.
struct Run {
  struct Mark {
    uint64_t number;
    size_t end;
  };
  std::string text;
  std::vector<Mark> marks;

  void add(uint64_t number, std::string_view more) {
    text += more;
    marks.push_back({number, text.size()});
  }
  void clear() {
    text.clear();
    marks.clear();
  }
};

// Reads a run's texts in order.
struct Cursor {
  const Run* run;
  size_t next = 0;   // index of the next mark
  size_t start = 0;  // where its text begins

  bool done() const { return next == run->marks.size(); }
  uint64_t number() const { return run->marks[next].number; }
  std::string_view take() {
    const size_t end = run->marks[next].end;
    std::string_view text(run->text.data() + start, end - start);
    start = end;
    ++next;
    return text;
  }
};

// Hands texts to the sink in pieces of whole texts.
class Pieces {
 public:
  Pieces(const OrderedLines::Sink& sink, std::string& buffer) : sink_(sink), buffer_(buffer) {
    buffer_.clear();
  }
  Pieces(const Pieces&) = delete;
  Pieces& operator=(const Pieces&) = delete;
  ~Pieces() { flush(); }

  void add(std::string_view text) {
    if (!buffer_.empty() && buffer_.size() + text.size() > OrderedLines::kPieceBytes) {
      flush();
    }
    buffer_ += text;
  }

 private:
  void flush() {
    if (!buffer_.empty()) {
      sink_(buffer_);
      buffer_.clear();
    }
  }

  const OrderedLines::Sink& sink_;
  std::string& buffer_;
};

void writeToStandardOutput(std::string_view text) {
  (void)WriteAll(STDOUT_FILENO, text);  // nowhere to write to: the lines are dropped
}

void writeToStandardError(std::string_view text) {
  (void)WriteAll(STDERR_FILENO, text);
}

}  // namespace

struct OrderedLines::State {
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
    write(std::numeric_limits<uint64_t>::max());
  }

  // One source's texts. On a cache line of its own: mostly one thread adds.
  struct alignas(64) Batch {
    std::mutex mutex;  // guards run
    Run run;
  };

  // The batch for `source`; a free one becomes its batch when it has none.
  // A batch stays with its source's address: a source made later at the
  // same address takes it over.
  Batch* find(const void* source) {
    for (size_t i = 0; i < kSources; ++i) {
      const void* owner = owners[i].load(std::memory_order_acquire);
      if (owner == source) {
        return &batches[i];
      }
      if (owner == nullptr &&
          (owners[i].compare_exchange_strong(owner, source, std::memory_order_acq_rel) ||
           owner == source)) {
        return &batches[i];
      }
    }
    return nullptr;
  }

  // Adds `text` to `batch` under its number, taken under the batch's lock:
  // a batch's numbers rise, and once a number is taken, its text is in its
  // batch for anyone who locks the batch after. True when the batch is full.
  bool add(Batch& batch, std::string_view text, uint64_t& number) {
    std::lock_guard lock(batch.mutex);
    number = counter.fetch_add(1, std::memory_order_seq_cst);
    batch.run.add(number, text);
    return batch.run.text.size() >= kMaxGatheredBytes;
  }

  // Writes every text numbered below `limit`, in number order; texts
  // numbered from `limit` on wait in `held` for a later write. Every text
  // numbered below `limit` is in a batch by now, when `limit` was read from
  // the counter (or taken from it) before this call.
  void write(uint64_t limit) {
    std::lock_guard lock(writing);
    size_t used = 0;
    for (size_t i = 0; i <= kSources; ++i) {
      if (i < kSources && owners[i].load(std::memory_order_acquire) == nullptr) {
        continue;
      }
      Batch& batch = i < kSources ? batches[i] : direct;
      std::lock_guard batchLock(batch.mutex);
      if (!batch.run.marks.empty()) {
        taken[used].clear();
        std::swap(taken[used], batch.run);
        ++used;
      }
    }
    if (used == 0 && held.marks.empty()) {
      return;
    }
    std::array<Cursor, kSources + 2> cursors{};
    size_t count = 0;
    for (size_t i = 0; i < used; ++i) {
      cursors[count++] = Cursor{&taken[i]};
    }
    Run wasHeld;
    std::swap(wasHeld, held);
    if (!wasHeld.marks.empty()) {
      cursors[count++] = Cursor{&wasHeld};
    }
    merge(std::span(cursors.data(), count), limit);
  }

  // Texts from every cursor in number order: to the sink below `limit`,
  // into `held` from there on.
  void merge(std::span<Cursor> cursors, uint64_t limit) {
    Pieces out(sink, piece);
    for (;;) {
      Cursor* lowest = nullptr;
      for (auto& c : cursors) {
        if (!c.done() && (lowest == nullptr || c.number() < lowest->number())) {
          lowest = &c;
        }
      }
      if (lowest == nullptr) {
        return;
      }
      const uint64_t number = lowest->number();
      const auto text = lowest->take();
      if (number < limit) {
        out.add(text);
      } else {
        held.add(number, text);
      }
    }
  }

  // Tells the writer thread (started by the first text) that a batch has
  // texts. It is told once until it takes them.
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
      pending.store(false, std::memory_order_seq_cst);
      write(counter.load(std::memory_order_seq_cst));
      std::unique_lock lock(wakeMutex);
      if (wake.wait_for(lock, kGatherFor, [this] { return stopping; })) {
        return;
      }
    }
  }

  std::array<std::atomic<const void*>, kSources> owners{};
  std::array<Batch, kSources> batches;
  Batch direct;  // texts written at once, on their way
  std::atomic<uint64_t> counter{0};
  const Sink sink;

  std::mutex writing;                     // one writer at a time
  std::array<Run, kSources + 1> taken{};  // under writing: the batches being written
  Run held;                               // under writing: texts numbered past the last limit
  std::string piece;                      // under writing

  std::atomic<bool> pending{false};  // the writer was told of texts it has not taken
  std::mutex wakeMutex;              // guards stopping
  std::condition_variable wake;
  bool stopping = false;
  std::once_flag started;
  std::thread thread;
};

OrderedLines::OrderedLines(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

namespace {

// Writes what the process's streams gathered, as the process exits.
void writeStandardStreams() {
  OrderedLines::StandardOutput().Flush();
  OrderedLines::StandardError().Flush();
}

// A stream's lines kept for the whole life of the process, never destroyed:
// event loops and workers may still write while it exits.
const OrderedLines& lastingLines(OrderedLines::Sink sink) {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(writeStandardStreams); });
  return *std::make_unique<OrderedLines>(std::move(sink)).release();
}

}  // namespace

const OrderedLines& OrderedLines::StandardOutput() {
  static const OrderedLines& lines = lastingLines(writeToStandardOutput);
  return lines;
}

const OrderedLines& OrderedLines::StandardError() {
  static const OrderedLines& lines = lastingLines(writeToStandardError);
  return lines;
}

void OrderedLines::Gather(const void* source, std::string_view text) const {
  State::Batch* batch = source == nullptr ? nullptr : state_->find(source);
  if (batch == nullptr) {
    WriteNow(text);
    return;
  }
  uint64_t number = 0;
  if (state_->add(*batch, text, number)) {
    state_->write(number + 1);  // the sink is behind: wait for it here
    return;
  }
  state_->wakeWriter();
}

void OrderedLines::WriteNow(std::string_view text) const {
  uint64_t number = 0;
  state_->add(state_->direct, text, number);
  state_->write(number + 1);
}

void OrderedLines::Flush() const {
  state_->write(state_->counter.load(std::memory_order_seq_cst));
}

}  // namespace base
