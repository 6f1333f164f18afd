#include "mosaic/nearest_index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "mosaic/matching.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define MOSAIC_X86 1
#endif

namespace mosaic {
namespace {

constexpr size_t kLanes = 8;  // arrays are padded to whole 8-float vectors
// Padding coordinates: their squared distance (about 3e36) is finite and
// larger than any real one.
constexpr float kFar = 1e18f;

size_t padded(size_t n) {
  return (n + kLanes - 1) / kLanes * kLanes;
}

// Writes the single-precision squared distance of every (padded) entry to
// `out` and returns the smallest.
[[maybe_unused]] float scanPortable(const float* r, const float* g, const float* b, size_t n,
                                    float tr, float tg, float tb, float* out) {
  float best = std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < n; ++i) {
    const float dr = r[i] - tr;
    const float dg = g[i] - tg;
    const float db = b[i] - tb;
    const float d = (dr * dr + dg * dg) + db * db;
    out[i] = d;
    best = d < best ? d : best;
  }
  return best;
}

#ifdef MOSAIC_X86
float scanSse2(const float* r, const float* g, const float* b, size_t n, float tr, float tg,
               float tb, float* out) {
  const __m128 vr = _mm_set1_ps(tr);
  const __m128 vg = _mm_set1_ps(tg);
  const __m128 vb = _mm_set1_ps(tb);
  __m128 best = _mm_set1_ps(std::numeric_limits<float>::infinity());
  for (size_t i = 0; i < n; i += 4) {
    const __m128 dr = _mm_sub_ps(_mm_loadu_ps(r + i), vr);
    const __m128 dg = _mm_sub_ps(_mm_loadu_ps(g + i), vg);
    const __m128 db = _mm_sub_ps(_mm_loadu_ps(b + i), vb);
    const __m128 d =
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(dr, dr), _mm_mul_ps(dg, dg)), _mm_mul_ps(db, db));
    _mm_storeu_ps(out + i, d);
    best = _mm_min_ps(best, d);
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, best);
  return std::min(std::min(lanes[0], lanes[1]), std::min(lanes[2], lanes[3]));
}

__attribute__((target("avx2"))) float scanAvx2(const float* r, const float* g, const float* b,
                                               size_t n, float tr, float tg, float tb, float* out) {
  const __m256 vr = _mm256_set1_ps(tr);
  const __m256 vg = _mm256_set1_ps(tg);
  const __m256 vb = _mm256_set1_ps(tb);
  __m256 best = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  for (size_t i = 0; i < n; i += 8) {
    const __m256 dr = _mm256_sub_ps(_mm256_loadu_ps(r + i), vr);
    const __m256 dg = _mm256_sub_ps(_mm256_loadu_ps(g + i), vg);
    const __m256 db = _mm256_sub_ps(_mm256_loadu_ps(b + i), vb);
    const __m256 d = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dr, dr), _mm256_mul_ps(dg, dg)),
                                   _mm256_mul_ps(db, db));
    _mm256_storeu_ps(out + i, d);
    best = _mm256_min_ps(best, d);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, best);
  return *std::min_element(lanes, lanes + 8);
}
#endif

// Calls visit(i) for every i < n whose score is at most `limit`, in order.
template <class Visit>
void forEachWithinPortable(const float* d, size_t n, float limit, Visit&& visit) {
  for (size_t i = 0; i < n; ++i) {
    if (d[i] <= limit) {
      visit(i);
    }
  }
}

#ifdef MOSAIC_X86
// Eight scores per compare; the padding past n never qualifies.
template <class Visit>
__attribute__((target("avx2"))) void forEachWithinAvx2(const float* d, size_t n, float limit,
                                                       Visit&& visit) {
  const __m256 vl = _mm256_set1_ps(limit);
  for (size_t i = 0; i < n; i += 8) {
    auto mask = static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(d + i), vl, _CMP_LE_OQ)));
    while (mask != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      mask &= mask - 1;
      if (at < n) {
        visit(at);
      }
    }
  }
}
#endif

template <class Visit>
void forEachWithin(const float* d, size_t n, float limit, Visit&& visit) {
#ifdef MOSAIC_X86
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    forEachWithinAvx2(d, n, limit, visit);
    return;
  }
#endif
  forEachWithinPortable(d, n, limit, visit);
}

using ScanFn = float (*)(const float*, const float*, const float*, size_t, float, float, float,
                         float*);

ScanFn chooseScan() {
#ifdef MOSAIC_X86
  if (__builtin_cpu_supports("avx2")) {
    return scanAvx2;
  }
  return scanSse2;
#else
  return scanPortable;
#endif
}

}  // namespace

uint32_t NearestIndex::Add(const Color& color, void* payload) {
  const auto pos = static_cast<uint32_t>(exact_.size());
  exact_.push_back(color);
  payload_.push_back(payload);
  for (double c : {color.r, color.g, color.b}) {
    allFinite_ = allFinite_ && std::isfinite(c);
    maxMagnitude_ = std::max(maxMagnitude_, std::fabs(c));
  }
  pad();
  r_[pos] = static_cast<float>(color.r);
  g_[pos] = static_cast<float>(color.g);
  b_[pos] = static_cast<float>(color.b);
  return pos;
}

void NearestIndex::pad() {
  const size_t size = padded(exact_.size());
  r_.resize(size, kFar);
  g_.resize(size, kFar);
  b_.resize(size, kFar);
  scratch_.resize(size);
}

void* NearestIndex::Remove(uint32_t pos) {
  const size_t last = exact_.size() - 1;
  void* moved = nullptr;
  if (pos != last) {
    exact_[pos] = exact_[last];
    payload_[pos] = payload_[last];
    r_[pos] = r_[last];
    g_[pos] = g_[last];
    b_[pos] = b_[last];
    moved = payload_[pos];
  }
  exact_.pop_back();
  payload_.pop_back();
  r_[last] = g_[last] = b_[last] = kFar;
  pad();
  return moved;
}

int64_t NearestIndex::nearestExact(const Color& target) const {
  int64_t best = -1;
  double bestSq = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < exact_.size(); ++i) {
    const double d = squaredDistance(target, exact_[i]);
    if (d < bestSq || best < 0) {
      bestSq = d;
      best = static_cast<int64_t>(i);
    }
  }
  return best;
}

int64_t NearestIndex::Nearest(const Color& target) {
  const size_t n = exact_.size();
  if (n == 0) {
    return -1;
  }
  const double magnitude =
      std::max({maxMagnitude_, std::fabs(target.r), std::fabs(target.g), std::fabs(target.b)});
  // Beyond this range single precision could overflow or lose too much;
  // such colours never come from pictures, but stay correct anyway.
  if (!allFinite_ || !std::isfinite(magnitude) || magnitude > 1e9) {
    return nearestExact(target);
  }
  static const ScanFn scan = chooseScan();
  const size_t lanes = padded(n);
  const float minimum =
      scan(r_.data(), g_.data(), b_.data(), lanes, static_cast<float>(target.r),
           static_cast<float>(target.g), static_cast<float>(target.b), scratch_.data());
  // Each single-precision square differs from the exact one by less than
  // 84 * 2^-24 * M^2 for coordinates up to M in magnitude (rounding of the
  // inputs, the differences, the squares and the two sums). An entry that is
  // exactly nearest therefore scores at most twice that above the smallest
  // score: compare every entry within that margin exactly.
  const double m2 = magnitude * magnitude;
  const double margin = m2 / 65536.0 + 1.0;  // 256 * 2^-24 * M^2, plus room below M = 1
  const double limit = static_cast<double>(minimum) + margin;
  float limitF = static_cast<float>(limit);
  if (static_cast<double>(limitF) < limit) {
    limitF = std::nextafter(limitF, std::numeric_limits<float>::infinity());
  }
  int64_t best = -1;
  double bestSq = std::numeric_limits<double>::infinity();
  forEachWithin(scratch_.data(), n, limitF, [&](size_t i) {
    const double exact = squaredDistance(target, exact_[i]);
    if (exact < bestSq || best < 0) {
      bestSq = exact;
      best = static_cast<int64_t>(i);
    }
  });
  return best >= 0 ? best : nearestExact(target);
}

}  // namespace mosaic
