#pragma once
// The bound on answers that wait for slow readers (internal to the HTTP
// core). An answer whose socket takes it whole at once never counts; one
// the socket does not take at once is held in memory until its reader has
// taken it, and counts from then until it is sent or dropped.
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>

namespace http::detail {

// One connection's answer while it waits for its reader: the bytes it
// holds, and when the reader last took some. The connection owns it;
// SendBudget refers to it between Wait and Done.
struct WaitingAnswer {
  uint64_t bytes = 0;                 // what Wait counted, under the budget's lock
  std::atomic<int64_t> lastTaken{0};  // steady-clock nanoseconds; the connection updates it
  int fd = -1;                        // shut down to drop the reader
  bool counted = false;               // between Wait and Done; only the connection's loop reads it

  // Under the budget's lock: the entry in the budget's queue, and when the
  // budget last looked at this answer.
  std::list<WaitingAnswer*>::iterator queued;
  int64_t lookedAt = 0;
};

// Holds the answers waiting for their readers to a total. When one more
// would pass it, the readers that have taken nothing for longest are
// dropped (their connections shut down) until it fits; the answer being
// counted is never dropped for it, so one larger than the whole bound is
// still sent when nothing else waits. Answers wait in the order they
// began waiting; one whose reader took some since the budget last looked
// goes to the back instead of being dropped (a second chance), so steady
// readers outlast stalled ones.
class SendBudget {
 public:
  explicit SendBudget(uint64_t limit) : limit_(limit) {}
  SendBudget(const SendBudget&) = delete;
  SendBudget& operator=(const SendBudget&) = delete;

  // Counts `answer` (holding `bytes`) as waiting, dropping other readers
  // while the total is over the limit. From the answer's own loop.
  void Wait(WaitingAnswer& answer, uint64_t bytes, int64_t now);
  // The answer no longer waits (sent, failed, or dropped): it leaves the
  // total. Called before its connection's socket closes, so a drop never
  // shuts down a descriptor that was closed and reused. Returns the bytes
  // that left the total (0 when the budget had dropped it already).
  uint64_t Done(WaitingAnswer& answer);

  // Bytes of answers waiting now.
  uint64_t Held() const { return held_.load(std::memory_order_relaxed); }
  // Readers dropped so far.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  uint64_t Limit() const { return limit_; }

 private:
  void dropSlowestLocked(const WaitingAnswer& keep, int64_t now);

  const uint64_t limit_;
  std::atomic<uint64_t> held_{0};
  std::atomic<uint64_t> dropped_{0};
  // Guards waiting_ and the answers' bytes, queued and lookedAt.
  std::mutex mutex_;
  std::list<WaitingAnswer*> waiting_;
};

}  // namespace http::detail
