#pragma once
// Admission of mosaic jobs by the memory they hold: a budget in bytes that a
// job reserves before it allocates its pictures and gives back when it ends.
// Many large uploads at once then wait for room (for a bounded time) instead
// of allocating together until the machine runs out of memory.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace mosaic {

class MemoryBudget;

// Bytes held by one admitted job; given back to the budget when destroyed.
// The budget must outlive it.
class Reservation {
 public:
  Reservation() = default;
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&& other) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation();

  uint64_t Bytes() const { return bytes_; }

 private:
  friend class MemoryBudget;
  Reservation(MemoryBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
  void release();

  MemoryBudget* budget_ = nullptr;
  uint64_t bytes_ = 0;
};

// No room came within the wait.
struct BudgetBusy {
  uint64_t requested = 0;  // bytes asked for
  uint64_t reserved = 0;   // bytes held by others when the wait ended
  uint64_t capacity = 0;
};

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t capacity) : capacity_(capacity) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Reserves `bytes`, waiting at most `maxWait` for room. Requests are served
  // in arrival order: one that does not fit yet holds back those behind it,
  // so a large job is not starved by a stream of small ones. A request larger
  // than the whole budget is admitted when nothing else is reserved, so that
  // every job the pixel bound allows can run.
  base::Result<Reservation, BudgetBusy> Acquire(uint64_t bytes, std::chrono::milliseconds maxWait);

  uint64_t Capacity() const { return capacity_; }
  uint64_t Reserved();
  size_t Waiting();

  // Memory a cache holds inside the budget beside the jobs. It grows only
  // into room no job needs (false, nothing held, when the bytes do not fit
  // or a job waits) and gives way to jobs: a job that does not fit beside it
  // first asks the reclaimer to give back what is missing. A job larger than
  // the whole budget still runs when no other job is in flight.
  bool HoldCached(uint64_t bytes);
  void ReleaseCached(uint64_t bytes);
  uint64_t Cached();
  // `reclaim(bytes)`: give back at least that many bytes (through
  // ReleaseCached) if it can. Called without the budget's lock held.
  void SetReclaimer(std::function<void(uint64_t)> reclaim);

 private:
  friend class Reservation;
  struct Waiter {
    uint64_t bytes;
  };
  bool fits(uint64_t bytes) const;
  void give(uint64_t bytes);

  const uint64_t capacity_;
  std::mutex mu_;  // guards reserved_, cached_, reclaim_ and waiting_
  std::condition_variable changed_;
  uint64_t reserved_ = 0;
  uint64_t cached_ = 0;
  std::function<void(uint64_t)> reclaim_;
  std::list<Waiter> waiting_;  // requests not yet admitted, oldest first
};

// The most memory a mosaic job holds at once for a picture of width x height
// read from `streamBytes` bytes of JPEG: the stream's buffer, the decoded
// picture and a decoding scratch of its size (CMYK samples, a turned copy),
// the four quadrant canvases, the final canvas, and for the original and the
// mosaic each the encoder's output, its copy and its Base64 text. Summed,
// although not all of them are alive at the same moment.
uint64_t MosaicJobBytes(uint64_t width, uint64_t height, uint64_t streamBytes);
// The same for a mosaic drawn at `scale` times the picture's size: the
// quadrant canvases, the final canvas and the mosaic's encoding grow with the
// output, and `extraBytes` (the record of repeated tiles) comes on top.
uint64_t ScaledMosaicJobBytes(uint64_t width, uint64_t height, uint64_t streamBytes, int scale,
                              uint64_t extraBytes);

// The largest job the pixel bound allows: a picture of `maxPixels` read from
// the largest stream accepted for it.
uint64_t MaxMosaicJobBytes(uint64_t maxPixels);

// The budget of the process: TESSEL_MEMORY_BUDGET (bytes) when it is a
// positive number, else a quarter of the memory the machine (or its control
// group) has, but never less than one maximal job (MaxMosaicJobBytes of
// MaxPixels()). A set budget below that still serves every picture within the
// pixel bound: larger jobs run when nothing else does.
uint64_t MemoryBudgetBytes();
// How long a job waits for room: TESSEL_QUEUE_TIMEOUT in seconds, read once
// (decimals allowed, up to a day; 0 refuses at once when there is no room),
// default 10 s (start-up stops on any other value, base/settings.hpp).
std::chrono::milliseconds QueueTimeout();
// Seconds as a plain decimal ("10", "0.25"), from 0 to a day, to the
// millisecond; nullopt for anything else.
std::optional<std::chrono::milliseconds> ParseQueueTimeout(std::string_view text);

// The one budget shared by every mosaic of the process, of MemoryBudgetBytes().
MemoryBudget& JobBudget();

// Makes the C library map every large allocation on its own and unmap it
// when it is freed (base::MapLargeBlocks). Otherwise the buffers of finished
// jobs (quadrant canvases, encodings) stay in the allocator's per-thread
// arenas, where the budget cannot see them: under a flood of uploads that kept the process at
// nearly twice what the jobs in flight held. Programs call it once at
// start-up, before their threads start.
void MapLargeBuffers();

}  // namespace mosaic
