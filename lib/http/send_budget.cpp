#include "http/send_budget.hpp"

#include <sys/socket.h>

namespace http::detail {

void SendBudget::Wait(WaitingAnswer& answer, uint64_t bytes, int64_t now) {
  if (bytes == 0) {
    return;  // holds nothing
  }
  answer.lastTaken.store(now, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  answer.bytes = bytes;
  answer.lookedAt = now;
  answer.queued = waiting_.insert(waiting_.end(), &answer);
  answer.counted = true;
  if (held_.fetch_add(bytes, std::memory_order_relaxed) + bytes > limit_) {
    dropSlowestLocked(answer, now);
  }
}

uint64_t SendBudget::Done(WaitingAnswer& answer) {
  std::lock_guard lock(mutex_);
  answer.counted = false;
  const uint64_t bytes = answer.bytes;
  if (bytes == 0) {
    return 0;  // dropped: it left the queue and the total then
  }
  waiting_.erase(answer.queued);
  answer.bytes = 0;
  held_.fetch_sub(bytes, std::memory_order_relaxed);
  return bytes;
}

// Takes answers from the front: one whose reader took some since it was
// last looked at goes to the back, the first without drops its reader.
// Two passes at most give every answer its chance, so this ends.
void SendBudget::dropSlowestLocked(const WaitingAnswer& keep, int64_t now) {
  size_t chances = 2 * waiting_.size() + 1;
  while (held_.load(std::memory_order_relaxed) > limit_ && waiting_.size() > 1) {
    WaitingAnswer* front = waiting_.front();
    const bool tookSome = front->lastTaken.load(std::memory_order_relaxed) > front->lookedAt;
    if (front == &keep || (tookSome && chances > 0)) {
      if (chances == 0) {
        break;  // only the answer being counted is left to drop
      }
      --chances;
      front->lookedAt = now;
      waiting_.splice(waiting_.end(), waiting_, front->queued);
      continue;
    }
    waiting_.pop_front();
    held_.fetch_sub(front->bytes, std::memory_order_relaxed);
    front->bytes = 0;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    // Its loop wakes to a socket that takes nothing more, and closes it.
    ::shutdown(front->fd, SHUT_RDWR);
  }
}

}  // namespace http::detail
