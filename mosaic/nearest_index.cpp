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
  __m128 m = _mm_min_ps(_mm256_castps256_ps128(best), _mm256_extractf128_ps(best, 1));
  m = _mm_min_ps(m, _mm_movehl_ps(m, m));
  m = _mm_min_ss(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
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

constexpr int kMaxCellsPerAxis = 24;
constexpr double kEntriesPerCell = 32;

inline __attribute__((always_inline)) double boxDistanceSq(const std::array<double, 3>& lo,
                                                           const std::array<double, 3>& hi,
                                                           const Color& target) {
  // Per axis the gap from the target to the box (0 inside it). Rounding is
  // monotone, so this never exceeds the squared distance, computed the same
  // way, to any colour inside the box.
  const double t[3] = {target.r, target.g, target.b};
  double d[3] = {0, 0, 0};
  for (int a = 0; a < 3; ++a) {
    if (t[a] < lo[static_cast<size_t>(a)]) {
      d[a] = lo[static_cast<size_t>(a)] - t[a];
    } else if (t[a] > hi[static_cast<size_t>(a)]) {
      d[a] = t[a] - hi[static_cast<size_t>(a)];
    }
  }
  return (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
}

// The bits lo to hi (inclusive, both below 32) set.
uint32_t bitsFrom(int lo, int hi) {
  if (hi < lo) {
    return 0;
  }
  const uint32_t upTo = hi >= 31 ? ~0U : (1U << (hi + 1)) - 1;
  return upTo & ~((1U << lo) - 1);
}

std::array<double, 3> coordsOf(const Color& c) {
  return {c.r, c.g, c.b};
}

}  // namespace

uint32_t NearestIndex::Add(const Color& color) {
  const auto id = static_cast<uint32_t>(exact_.size());
  exact_.push_back(color);
  present_.push_back(1);
  ++alive_;
  for (double c : {color.r, color.g, color.b}) {
    allFinite_ = allFinite_ && std::isfinite(c);
    maxMagnitude_ = std::max(maxMagnitude_, std::fabs(c));
  }
  built_ = false;
  return id;
}

uint64_t NearestIndex::Bytes() const {
  auto bytesOf = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
  return sizeof(*this) + bytesOf(exact_) + bytesOf(present_) + bytesOf(cells_) + bytesOf(cellOf_) +
         bytesOf(slotOf_) + bytesOf(gridded_) + bytesOf(r_) + bytesOf(g_) + bytesOf(b_) +
         bytesOf(ids_) + bytesOf(scratch_) + bytesOf(columns_) + bytesOf(cellsIn_);
}

void NearestIndex::Prepare() {
  if (!built_) {
    build();
  }
}

int NearestIndex::cellCoord(double value, int axis) const {
  const auto a = static_cast<size_t>(axis);
  const double k = std::floor((value - origin_[a]) / cellSize_[a]);
  if (!(k >= 0)) {
    return 0;
  }
  return k >= cellsPerAxis_ ? cellsPerAxis_ - 1 : static_cast<int>(k);
}

void NearestIndex::build() {
  built_ = true;
  // Colours beyond this range never come from pictures; single precision
  // could overflow or lose too much there, so such sets are searched exactly.
  useGrid_ = allFinite_ && maxMagnitude_ <= 1e9;
  if (!useGrid_) {
    return;
  }
  std::array<double, 3> lo;
  std::array<double, 3> hi;
  lo.fill(std::numeric_limits<double>::infinity());
  hi.fill(-std::numeric_limits<double>::infinity());
  for (size_t id = 0; id < exact_.size(); ++id) {
    if (present_[id] == 0) {
      continue;
    }
    const auto c = coordsOf(exact_[id]);
    for (size_t a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], c[a]);
      hi[a] = std::max(hi[a], c[a]);
    }
  }
  const int g = static_cast<int>(std::clamp<long>(
      std::lround(std::cbrt(static_cast<double>(alive_) / kEntriesPerCell)), 1, kMaxCellsPerAxis));
  cellsPerAxis_ = g;
  for (size_t a = 0; a < 3; ++a) {
    origin_[a] = lo[a];
    const double extent = hi[a] - lo[a];
    cellSize_[a] = extent > 0 ? extent / g : 1.0;
  }
  const auto cellCount = static_cast<size_t>(g) * static_cast<size_t>(g) * static_cast<size_t>(g);
  cells_.assign(cellCount, Cell{});
  cellOf_.assign(exact_.size(), 0);
  slotOf_.assign(exact_.size(), 0);
  gridded_ = present_;
  for (size_t id = 0; id < exact_.size(); ++id) {
    if (present_[id] == 0) {
      continue;
    }
    const Color& c = exact_[id];
    const auto cell =
        static_cast<uint32_t>((static_cast<size_t>(cellCoord(c.r, 0)) * static_cast<size_t>(g) +
                               static_cast<size_t>(cellCoord(c.g, 1))) *
                                  static_cast<size_t>(g) +
                              static_cast<size_t>(cellCoord(c.b, 2)));
    cellOf_[id] = cell;
    ++cells_[cell].count;
  }
  uint32_t slots = 0;
  size_t widest = 0;
  for (Cell& cell : cells_) {
    cell.start = slots;
    slots += static_cast<uint32_t>(padded(cell.count));
    widest = std::max(widest, padded(cell.count));
    cell.count = 0;
  }
  r_.assign(slots, kFar);
  g_.assign(slots, kFar);
  b_.assign(slots, kFar);
  ids_.assign(slots, 0);
  scratch_.assign(widest, 0);
  for (size_t id = 0; id < exact_.size(); ++id) {
    if (present_[id] == 0) {
      continue;
    }
    append(static_cast<uint32_t>(id));
  }
  for (Cell& cell : cells_) {
    refit(cell);
  }
  columns_.assign(static_cast<size_t>(g), 0);
  cellsIn_.assign(static_cast<size_t>(g) * static_cast<size_t>(g), 0);
  for (size_t cell = 0; cell < cells_.size(); ++cell) {
    if (cells_[cell].count > 0) {
      markOccupied(cell, true);
    }
  }
}

void NearestIndex::markOccupied(size_t cell, bool occupied) {
  const auto g = static_cast<size_t>(cellsPerAxis_);
  const size_t column = cell / g;
  const uint32_t z = 1U << (cell % g);
  const uint32_t y = 1U << (column % g);
  uint32_t& inColumn = cellsIn_[column];
  uint32_t& inPlane = columns_[column / g];
  if (occupied) {
    inColumn |= z;
    inPlane |= y;
    return;
  }
  inColumn &= ~z;
  if (inColumn == 0) {
    inPlane &= ~y;
  }
}

namespace {

// A box edge from the packed single-precision copy of a colour, widened by
// its rounding error (at most 2^-24 of the magnitude) so that the box still
// holds the exact colour.
double lowEdge(float v) {
  constexpr double kWiden = 1.0 / (1 << 23);
  return v - std::fabs(v) * kWiden - 1e-30;
}
double highEdge(float v) {
  constexpr double kWiden = 1.0 / (1 << 23);
  return v + std::fabs(v) * kWiden + 1e-30;
}

}  // namespace

void NearestIndex::refit(Cell& cell) const {
  // From the packed single-precision copies, which sit together.
  float lo[3] = {kFar, kFar, kFar};
  float hi[3] = {-kFar, -kFar, -kFar};
  const float* planes[3] = {r_.data() + cell.start, g_.data() + cell.start, b_.data() + cell.start};
  for (size_t a = 0; a < 3; ++a) {
    for (uint32_t i = 0; i < cell.count; ++i) {
      lo[a] = std::min(lo[a], planes[a][i]);
      hi[a] = std::max(hi[a], planes[a][i]);
    }
    cell.box.lo[a] = lowEdge(lo[a]);
    cell.box.hi[a] = highEdge(hi[a]);
  }
}

void NearestIndex::Remove(uint32_t id) {
  if (id >= present_.size() || present_[id] == 0) {
    return;
  }
  present_[id] = 0;
  --alive_;
  if (!built_ || !useGrid_) {
    return;
  }
  Cell& cell = cells_[cellOf_[id]];
  const uint32_t slot = slotOf_[id];
  const uint32_t last = cell.start + cell.count - 1;
  // The box shrinks only when the colour lay on one of its faces; otherwise
  // it still is the tightest box of the rest.
  bool onFace = false;
  const float removed[3] = {r_[slot], g_[slot], b_[slot]};
  for (size_t a = 0; a < 3 && !looseBoxes_; ++a) {
    onFace =
        onFace || lowEdge(removed[a]) <= cell.box.lo[a] || highEdge(removed[a]) >= cell.box.hi[a];
  }
  if (slot != last) {
    r_[slot] = r_[last];
    g_[slot] = g_[last];
    b_[slot] = b_[last];
    ids_[slot] = ids_[last];
    slotOf_[ids_[slot]] = slot;
  }
  r_[last] = g_[last] = b_[last] = kFar;
  --cell.count;
  if (onFace) {
    refit(cell);
  }
  if (cell.count == 0) {
    markOccupied(cellOf_[id], false);
  }
}

NearestIndex::Cell& NearestIndex::append(uint32_t id) {
  Cell& cell = cells_[cellOf_[id]];
  const uint32_t slot = cell.start + cell.count++;
  r_[slot] = static_cast<float>(exact_[id].r);
  g_[slot] = static_cast<float>(exact_[id].g);
  b_[slot] = static_cast<float>(exact_[id].b);
  ids_[slot] = id;
  slotOf_[id] = slot;
  return cell;
}

void NearestIndex::Restore(uint32_t id) {
  if (id >= present_.size() || present_[id] != 0) {
    return;
  }
  if (built_ && useGrid_ && gridded_[id] == 0) {
    return;  // it has no slot in the grid
  }
  present_[id] = 1;
  ++alive_;
  if (!built_ || !useGrid_) {
    return;
  }
  // The cell's run has room: the entry was in it when the grid was built.
  Cell& cell = append(id);
  // The box grows to hold the colour (from the empty box of an empty cell).
  const uint32_t slot = slotOf_[id];
  const float added[3] = {r_[slot], g_[slot], b_[slot]};
  for (size_t a = 0; a < 3; ++a) {
    cell.box.lo[a] =
        cell.count == 1 ? lowEdge(added[a]) : std::min(cell.box.lo[a], lowEdge(added[a]));
    cell.box.hi[a] =
        cell.count == 1 ? highEdge(added[a]) : std::max(cell.box.hi[a], highEdge(added[a]));
  }
  if (cell.count == 1) {
    markOccupied(cellOf_[id], true);
  }
}

int64_t NearestIndex::nearestExact(const Color& target) const {
  int64_t best = -1;
  double bestSq = std::numeric_limits<double>::infinity();
  for (size_t id = 0; id < exact_.size(); ++id) {
    if (present_[id] == 0) {
      continue;
    }
    const double d = squaredDistance(target, exact_[id]);
    if (d < bestSq || best < 0) {
      bestSq = d;
      best = static_cast<int64_t>(id);
    }
  }
  return best;
}

void NearestIndex::scanCell(const Cell& cell, const Color& target, double margin, double& bestSq,
                            int64_t& best, double& tieAt) {
  static const ScanFn scan = chooseScan();
  const float minimum =
      scan(r_.data() + cell.start, g_.data() + cell.start, b_.data() + cell.start,
           padded(cell.count), static_cast<float>(target.r), static_cast<float>(target.g),
           static_cast<float>(target.b), scratch_.data());
  // Each single-precision square differs from the exact one by less than
  // 84 * 2^-24 * M^2 for coordinates up to M in magnitude (rounding of the
  // inputs, the differences, the squares and the two sums), less than half
  // the margin. So a colour exactly nearer than the best so far scores below
  // bestSq + margin, and the exactly nearest colour of this cell scores at
  // most the cell's smallest score plus the margin.
  if (static_cast<double>(minimum) > bestSq + margin) {
    return;
  }
  const double limit = static_cast<double>(minimum) + margin;
  float limitF = static_cast<float>(limit);
  if (static_cast<double>(limitF) < limit) {
    limitF = std::nextafter(limitF, std::numeric_limits<float>::infinity());
  }
  forEachWithin(scratch_.data(), cell.count, limitF, [&](size_t i) {
    const uint32_t id = ids_[cell.start + i];
    const double exact = squaredDistance(target, exact_[id]);
    if (exact < bestSq || best < 0) {
      bestSq = exact;
      best = id;
    } else if (exact == bestSq) {
      tieAt = exact;
    }
  });
}

int64_t NearestIndex::Nearest(const Color& target, bool* unique) {
  if (alive_ == 0) {
    if (unique != nullptr) {
      *unique = true;
    }
    return -1;
  }
  Prepare();
  const double magnitude =
      std::max({maxMagnitude_, std::fabs(target.r), std::fabs(target.g), std::fabs(target.b)});
  if (!useGrid_ || !std::isfinite(magnitude) || magnitude > 1e9) {
    if (unique != nullptr) {
      *unique = false;  // not worked out on this rare path
    }
    return nearestExact(target);
  }
  const double margin = magnitude * magnitude / 65536.0 + 1.0;  // 256 * 2^-24 * M^2, at least 1
  const int g = cellsPerAxis_;
  const double t[3] = {target.r, target.g, target.b};
  const int tc[3] = {cellCoord(t[0], 0), cellCoord(t[1], 1), cellCoord(t[2], 2)};
  const double minSize = std::min({cellSize_[0], cellSize_[1], cellSize_[2]});
  // Colours sit in their cells up to rounding in the cell computation.
  const double slack = 1e-9 * (magnitude + minSize * g);
  int64_t best = -1;
  double bestSq = std::numeric_limits<double>::infinity();
  // How far the cells of a ring (and of every ring beyond it) are from the
  // target at least: each lies `ring` cells off the target's cell along some
  // axis, on a side where the grid goes on; infinite once no side does.
  auto ringGap = [&](int ring) {
    double gap = std::numeric_limits<double>::infinity();
    for (size_t a = 0; a < 3; ++a) {
      if (tc[a] - ring >= 0) {
        gap = std::min(gap, t[a] - (origin_[a] + (tc[a] - ring + 1) * cellSize_[a]));
      }
      if (tc[a] + ring < g) {
        gap = std::min(gap, origin_[a] + (tc[a] + ring) * cellSize_[a] - t[a]);
      }
    }
    return gap;
  };
  // A distance at which a colour exactly as near as the best was seen, or a
  // cell skipped that could hold one.
  double tieAt = -1;
  auto visit = [&](size_t column, int z) {
    const Cell& cell = cells_[column * static_cast<size_t>(g) + static_cast<size_t>(z)];
    const double boxSq = boxDistanceSq(cell.box.lo, cell.box.hi, target);
    if (boxSq < bestSq) {
      scanCell(cell, target, margin, bestSq, best, tieAt);
    } else if (boxSq == bestSq) {
      tieAt = boxSq;
    }
  };
  // Cells are visited ring by ring, in x, y, z order within a ring (of
  // equally near colours the first visited is the answer); the occupancy
  // masks skip the empty ones.
  for (int ring = 0; ring < g; ++ring) {
    if (ring >= 1) {
      const double gap = ringGap(ring) - 2 * slack;
      if (gap == std::numeric_limits<double>::infinity() ||
          (best >= 0 && gap > 0 && gap * gap >= bestSq)) {
        break;
      }
    }
    const int x0 = std::max(tc[0] - ring, 0);
    const int x1 = std::min(tc[0] + ring, g - 1);
    const uint32_t ys = bitsFrom(std::max(tc[1] - ring, 0), std::min(tc[1] + ring, g - 1));
    const uint32_t zs = bitsFrom(std::max(tc[2] - ring, 0), std::min(tc[2] + ring, g - 1));
    const int zLow = tc[2] - ring;
    const int zHigh = ring > 0 && tc[2] + ring < g ? tc[2] + ring : -1;
    for (int x = x0; x <= x1; ++x) {
      const bool xEdge = std::abs(x - tc[0]) == ring;
      for (uint32_t yBits = columns_[static_cast<size_t>(x)] & ys; yBits != 0; yBits &= yBits - 1) {
        const int y = __builtin_ctz(yBits);
        const size_t column =
            static_cast<size_t>(x) * static_cast<size_t>(g) + static_cast<size_t>(y);
        const uint32_t occupied = cellsIn_[column];
        if (xEdge || std::abs(y - tc[1]) == ring) {
          for (uint32_t zBits = occupied & zs; zBits != 0; zBits &= zBits - 1) {
            visit(column, __builtin_ctz(zBits));
          }
        } else {
          if (zLow >= 0 && (occupied >> zLow & 1U) != 0) {
            visit(column, zLow);
          }
          if (zHigh >= 0 && (occupied >> zHigh & 1U) != 0) {
            visit(column, zHigh);
          }
        }
      }
    }
  }
  // Farther cells and rings were left out only when all their colours are
  // strictly farther than the best.
  if (unique != nullptr) {
    *unique = tieAt != bestSq;
  }
  return best;
}

}  // namespace mosaic
