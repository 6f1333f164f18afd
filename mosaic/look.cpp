#include "mosaic/look.hpp"

#include <algorithm>

namespace mosaic {

std::optional<std::string> LookProblem(const MosaicLook& look) {
  if (look.scale < 1 || look.scale > MosaicLook::kMaxScale) {
    return "output scale must be 1, 2, 3 or 4, got " + std::to_string(look.scale);
  }
  if (look.repeatDistance &&
      (*look.repeatDistance < 0 || *look.repeatDistance > MosaicLook::kMaxRepeatDistance)) {
    return "repeat distance must be 0 to " + std::to_string(MosaicLook::kMaxRepeatDistance) +
           " blocks, got " + std::to_string(*look.repeatDistance);
  }
  if (look.blendPercent < 0 || look.blendPercent > 100) {
    return "blend must be 0 to 100 percent, got " + std::to_string(look.blendPercent);
  }
  return std::nullopt;
}

Color BlockAverage(const Picture& picture, const Rect& block) {
  const Rect r = block.Intersect(picture.Bounds());
  const uint64_t count = static_cast<uint64_t>(r.Width()) * static_cast<uint64_t>(r.Height());
  if (count == 0) {
    return Color{};
  }
  uint64_t sums[3] = {0, 0, 0};
  for (int y = r.y0; y < r.y1; ++y) {
    const uint8_t* p = picture.At(r.x0, y);
    for (int x = r.x0; x < r.x1; ++x, p += 4) {
      sums[0] += p[0];
      sums[1] += p[1];
      sums[2] += p[2];
    }
  }
  const auto mean = [count](uint64_t sum) {
    return static_cast<double>(sum) * 257.0 / static_cast<double>(count);
  };
  return Color{mean(sums[0]), mean(sums[1]), mean(sums[2])};
}

void Blend(Picture& canvas, const Rect& r, const std::array<uint8_t, 3>& color, int percent) {
  const Rect target = r.Intersect(canvas.Bounds());
  const int keep = 100 - percent;
  std::array<int, 3> laid{};
  for (size_t c = 0; c < 3; ++c) {
    laid[c] = color[c] * percent + 50;
  }
  for (int y = target.y0; y < target.y1; ++y) {
    uint8_t* p = canvas.At(target.x0, y);
    for (int x = target.x0; x < target.x1; ++x, p += 4) {
      for (size_t c = 0; c < 3; ++c) {
        p[c] = static_cast<uint8_t>((p[c] * keep + laid[c]) / 100);
      }
      p[3] = 255;
    }
  }
}

namespace {

uint64_t blocksAlong(int extent, int64_t blockSize) {
  if (extent <= 0) {
    return 0;
  }
  return static_cast<uint64_t>((int64_t{extent} - 1) / blockSize + 1);
}

}  // namespace

RepeatGrid::RepeatGrid(const std::array<Rect, 4>& quadrants, int64_t blockSize, int64_t distance)
    : blockSize_(blockSize) {
  // Beyond 2^40 pixels every block of the picture is within reach anyway.
  constexpr int64_t kFar = int64_t{1} << 40;
  reach_ = distance > kFar / std::max<int64_t>(blockSize, 1) ? kFar : distance * blockSize;
  reach_ = std::min(reach_, kFar);
  for (size_t q = 0; q < 4; ++q) {
    Grid& g = grids_[q];
    g.quadrant = quadrants[q];
    g.cols = blocksAlong(g.quadrant.Width(), blockSize);
    g.rows = blocksAlong(g.quadrant.Height(), blockSize);
    const uint64_t cells = g.cols * g.rows;
    g.ids = std::make_unique<std::atomic<int32_t>[]>(cells);
    for (uint64_t i = 0; i < cells; ++i) {
      g.ids[i].store(-1, std::memory_order_relaxed);
    }
  }
}

uint64_t RepeatGrid::BytesFor(const std::array<Rect, 4>& quadrants, int64_t blockSize) {
  uint64_t cells = 0;
  for (const Rect& q : quadrants) {
    cells += blocksAlong(q.Width(), blockSize) * blocksAlong(q.Height(), blockSize);
  }
  return cells * sizeof(std::atomic<int32_t>);
}

RepeatGrid::Span RepeatGrid::near(int at, int origin, uint64_t count) const {
  // Block k's corner is origin + k * blockSize; it is near when that lies
  // within reach_ of `at`.
  const int64_t lo = int64_t{at} - reach_ - origin;
  const int64_t hi = int64_t{at} + reach_ - origin;
  if (hi < 0 || count == 0) {
    return Span{};
  }
  const uint64_t begin =
      lo <= 0 ? 0 : static_cast<uint64_t>(lo / blockSize_ + (lo % blockSize_ != 0 ? 1 : 0));
  const uint64_t end = std::min(count, static_cast<uint64_t>(hi / blockSize_) + 1);
  return Span{begin, end};
}

bool RepeatGrid::NearOtherQuadrants(size_t quadrant, Point block) const {
  for (size_t q = 0; q < 4; ++q) {
    const Grid& g = grids_[q];
    if (q == quadrant || g.cols == 0 || g.rows == 0) {
      continue;
    }
    if (!near(block.x, g.quadrant.x0, g.cols).Empty() &&
        !near(block.y, g.quadrant.y0, g.rows).Empty()) {
      return true;
    }
  }
  return false;
}

void RepeatGrid::PlacedNear(Point block, std::vector<uint32_t>& out) const {
  for (const Grid& g : grids_) {
    const Span cols = near(block.x, g.quadrant.x0, g.cols);
    const Span rows = near(block.y, g.quadrant.y0, g.rows);
    if (cols.Empty() || rows.Empty()) {
      continue;
    }
    for (uint64_t row = rows.begin; row < rows.end; ++row) {
      for (uint64_t col = cols.begin; col < cols.end; ++col) {
        const int32_t id = g.ids[row * g.cols + col].load(std::memory_order_relaxed);
        if (id >= 0) {
          out.push_back(static_cast<uint32_t>(id));
        }
      }
    }
  }
}

void RepeatGrid::Place(size_t quadrant, Point block, uint32_t id) {
  Grid& g = grids_[quadrant];
  const auto col = static_cast<uint64_t>((int64_t{block.x} - g.quadrant.x0) / blockSize_);
  const auto row = static_cast<uint64_t>((int64_t{block.y} - g.quadrant.y0) / blockSize_);
  g.ids[row * g.cols + col].store(static_cast<int32_t>(id), std::memory_order_relaxed);
}

int64_t RepeatChooser::Take(const Color& target, Point block) {
  if (!grid_.NearOtherQuadrants(quadrant_, block)) {
    return search(target, block);
  }
  std::lock_guard lock(grid_.BorderLock());
  return search(target, block);
}

int64_t RepeatChooser::search(const Color& target, Point block) {
  excluded_.clear();
  grid_.PlacedNear(block, excluded_);
  for (const uint32_t id : excluded_) {
    index_.Remove(id);
  }
  const int64_t id = index_.Nearest(target);
  for (const uint32_t excluded : excluded_) {
    index_.Restore(excluded);
  }
  if (id >= 0) {
    grid_.Place(quadrant_, block, static_cast<uint32_t>(id));
  }
  return id;
}

}  // namespace mosaic
