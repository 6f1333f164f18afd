#include "mosaic/budget.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include "base/memory.hpp"
#include "base/numbers.hpp"
#include "base/settings.hpp"
#include "mosaic/jpeg.hpp"

namespace mosaic {

Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

Reservation::~Reservation() {
  release();
}

void Reservation::release() {
  if (budget_ != nullptr) {
    budget_->give(bytes_);
    budget_ = nullptr;
    bytes_ = 0;
  }
}

bool MemoryBudget::fits(uint64_t bytes) const {
  return reserved_ == 0 || (bytes <= capacity_ && reserved_ + cached_ <= capacity_ - bytes);
}

base::Result<Reservation, BudgetBusy> MemoryBudget::Acquire(uint64_t bytes,
                                                            std::chrono::milliseconds maxWait) {
  const auto deadline = std::chrono::steady_clock::now() + maxWait;
  std::unique_lock lock(mu_);
  const uint64_t wanted = reserved_ + cached_ + bytes;
  if (cached_ > 0 && reclaim_ && (wanted > capacity_ || wanted < bytes)) {
    // The cache gives way: what the job lacks beside it, as far as it holds.
    const uint64_t missing = wanted < bytes ? cached_ : std::min(cached_, wanted - capacity_);
    const auto reclaim = reclaim_;
    lock.unlock();
    reclaim(missing);
    lock.lock();
  }
  if (waiting_.empty() && fits(bytes)) {
    reserved_ += bytes;
    return Reservation(this, bytes);
  }
  const auto self = waiting_.insert(waiting_.end(), Waiter{bytes});
  const bool admitted =
      changed_.wait_until(lock, deadline, [&] { return waiting_.begin() == self && fits(bytes); });
  waiting_.erase(self);
  // Whoever is first now may fit: leaving (admitted or not) changes the queue.
  changed_.notify_all();
  if (!admitted) {
    return BudgetBusy{bytes, reserved_, capacity_};
  }
  reserved_ += bytes;
  return Reservation(this, bytes);
}

void MemoryBudget::give(uint64_t bytes) {
  {
    std::lock_guard lock(mu_);
    reserved_ -= bytes;
  }
  changed_.notify_all();
}

bool MemoryBudget::HoldCached(uint64_t bytes) {
  std::lock_guard lock(mu_);
  const uint64_t held = reserved_ + cached_;
  if (!waiting_.empty() || held > capacity_ || bytes > capacity_ - held) {
    return false;
  }
  cached_ += bytes;
  return true;
}

void MemoryBudget::ReleaseCached(uint64_t bytes) {
  {
    std::lock_guard lock(mu_);
    cached_ -= std::min(bytes, cached_);
  }
  changed_.notify_all();
}

uint64_t MemoryBudget::Cached() {
  std::lock_guard lock(mu_);
  return cached_;
}

void MemoryBudget::SetReclaimer(std::function<void(uint64_t)> reclaim) {
  std::lock_guard lock(mu_);
  reclaim_ = std::move(reclaim);
}

uint64_t MemoryBudget::Reserved() {
  std::lock_guard lock(mu_);
  return reserved_;
}

size_t MemoryBudget::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

namespace {

// Bytes a pixel takes in the 8-bit RGBA pictures.
constexpr uint64_t kPixelBytes = 4;
// RGBA pictures of the picture's size a job holds: the decoded upload, its
// decoding scratch, the four quadrant canvases together, the final canvas.
constexpr uint64_t kPictures = 4;
// The encoded JPEG (quality 75, 4:2:0) of any picture stays below a byte a
// pixel: pure noise takes 0.6. Each encoding is held three times over while
// it is made: the encoder's buffer, its copy, and the Base64 text (4/3).
constexpr uint64_t kEncodedThirdsPerPixel = 3 + 3 + 4;
constexpr uint64_t kEncodings = 2;  // the original and the mosaic
// The stream buffer grows by doubling from 64 KiB.
constexpr uint64_t kStreamSlack = uint64_t{64} << 10;

// Saturating arithmetic: a job's size never wraps around to something small.
uint64_t add(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
uint64_t mul(uint64_t a, uint64_t b) {
  return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

}  // namespace

std::optional<std::chrono::milliseconds> ParseQueueTimeout(std::string_view text) {
  constexpr double kMaxSeconds = 86'400;
  return base::ParseDecimalSeconds(text, kMaxSeconds);
}

uint64_t MosaicJobBytes(uint64_t width, uint64_t height, uint64_t streamBytes) {
  const uint64_t pixels = mul(width, height);
  const uint64_t pictures = mul(mul(pixels, kPixelBytes), kPictures);
  const uint64_t encodings = mul(mul(pixels, kEncodedThirdsPerPixel), kEncodings) / 3;
  const uint64_t stream = add(mul(streamBytes, 2), kStreamSlack);
  return add(add(pictures, encodings), stream);
}

uint64_t ScaledMosaicJobBytes(uint64_t width, uint64_t height, uint64_t streamBytes, int scale,
                              uint64_t extraBytes) {
  const uint64_t plain = MosaicJobBytes(width, height, streamBytes);
  const auto factor = static_cast<uint64_t>(scale) * static_cast<uint64_t>(scale);
  // Per output pixel: two canvases (the quadrants' and the final one) and
  // one encoding of the mosaic, beyond what the plain job counts already.
  const uint64_t outputPixels = mul(mul(width, height), factor - 1);
  const uint64_t output =
      add(mul(outputPixels, 2 * kPixelBytes), mul(outputPixels, kEncodedThirdsPerPixel) / 3);
  return add(add(plain, output), extraBytes);
}

uint64_t MaxMosaicJobBytes(uint64_t maxPixels) {
  return MosaicJobBytes(maxPixels, 1, MaxJpegBytes(maxPixels));
}

uint64_t MemoryBudgetBytes() {
  const uint64_t fallback = std::max(base::MemoryLimit() / 4, MaxMosaicJobBytes(MaxPixels()));
  return base::NumberOr("TESSEL_MEMORY_BUDGET", fallback);
}

std::chrono::milliseconds QueueTimeout() {
  static const std::chrono::milliseconds timeout = base::Time("TESSEL_QUEUE_TIMEOUT");
  return timeout;
}

void MapLargeBuffers() {
  base::MapLargeBlocks();
}

MemoryBudget& JobBudget() {
  static MemoryBudget budget(MemoryBudgetBytes());
  return budget;
}

}  // namespace mosaic
