#include "mosaic/look.hpp"

#include <algorithm>
#include <cmath>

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

namespace {

double linear(double v) {
  const double c = v / 65535.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double labF(double t) {
  constexpr double kDelta = 6.0 / 29.0;
  return t > kDelta * kDelta * kDelta ? std::cbrt(t) : t / (3 * kDelta * kDelta) + 4.0 / 29.0;
}

}  // namespace

Color ToLab(const Color& rgb) {
  const double r = linear(rgb.r);
  const double g = linear(rgb.g);
  const double b = linear(rgb.b);
  // sRGB's primaries, D65 white.
  const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047;
  const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883;
  const double fx = labF(x);
  const double fy = labF(y);
  const double fz = labF(z);
  constexpr double kScale = 256;
  return Color{(116 * fy - 16) * kScale, 500 * (fx - fy) * kScale, 200 * (fy - fz) * kScale};
}

NearestIndex LabIndex(const NearestIndex& rgb) {
  NearestIndex lab;
  for (uint32_t id = 0; id < rgb.Count(); ++id) {
    lab.Add(ToLab(rgb.ColorOf(id)));
  }
  lab.Prepare();
  return lab;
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
    : blockSize_(blockSize), distance_(distance) {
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

void RepeatGrid::PlacedNearInOthers(size_t quadrant, Point block,
                                    std::vector<uint32_t>& out) const {
  for (size_t q = 0; q < 4; ++q) {
    const Grid& g = grids_[q];
    if (q == quadrant) {
      continue;
    }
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

RepeatGrid::Cell RepeatGrid::CellOf(size_t quadrant, Point block) const {
  const Grid& g = grids_[quadrant];
  return Cell{static_cast<uint64_t>((int64_t{block.x} - g.quadrant.x0) / blockSize_),
              static_cast<uint64_t>((int64_t{block.y} - g.quadrant.y0) / blockSize_)};
}

void RepeatGrid::Place(size_t quadrant, Point block, uint32_t id) {
  Grid& g = grids_[quadrant];
  const Cell cell = CellOf(quadrant, block);
  g.ids[cell.row * g.cols + cell.col].store(static_cast<int32_t>(id), std::memory_order_relaxed);
}

int64_t RepeatChooser::Take(const Color& target, Point block) {
  moveTo(grid_.CellOf(quadrant_, block));
  if (!grid_.NearOtherQuadrants(quadrant_, block)) {
    return search(target, block);
  }
  std::lock_guard lock(grid_.BorderLock());
  excluded_.clear();
  grid_.PlacedNearInOthers(quadrant_, block, excluded_);
  for (const uint32_t id : excluded_) {
    exclude(id);
  }
  const int64_t id = search(target, block);
  for (const uint32_t excluded : excluded_) {
    include(excluded);
  }
  return id;
}

int64_t RepeatChooser::search(const Color& target, Point block) {
  const int64_t id = index_.Nearest(target);
  if (id >= 0) {
    grid_.Place(quadrant_, block, static_cast<uint32_t>(id));
    // The block itself is in the window of the blocks after it.
    exclude(static_cast<uint32_t>(id));
  }
  return id;
}

void RepeatChooser::exclude(uint32_t id) {
  if (inWindow_[id]++ == 0) {
    index_.Remove(id);
  }
}

void RepeatChooser::include(uint32_t id) {
  if (--inWindow_[id] == 0) {
    index_.Restore(id);
  }
}

void RepeatChooser::countPlaced(int64_t col0, int64_t col1, int64_t row0, int64_t row1, bool in) {
  col0 = std::max<int64_t>(col0, 0);
  row0 = std::max<int64_t>(row0, 0);
  col1 = std::min<int64_t>(col1, static_cast<int64_t>(grid_.Cols(quadrant_)) - 1);
  row1 = std::min<int64_t>(row1, static_cast<int64_t>(grid_.Rows(quadrant_)) - 1);
  for (int64_t row = row0; row <= row1; ++row) {
    for (int64_t col = col0; col <= col1; ++col) {
      const int32_t id =
          grid_.At(quadrant_, static_cast<uint64_t>(col), static_cast<uint64_t>(row));
      if (id < 0) {
        continue;
      }
      if (in) {
        exclude(static_cast<uint32_t>(id));
      } else {
        include(static_cast<uint32_t>(id));
      }
    }
  }
}

// The window of cell (c, r) holds the tiles placed in columns c - d to
// c + d of rows r - d to r: all of the rows above, and in row r those left
// of c (each placed block joined it as it was placed). Only this worker
// places tiles in its quadrant, so what the window counted stays as it was.
void RepeatChooser::moveTo(RepeatGrid::Cell cell) {
  const int64_t d = grid_.Distance();
  const auto col = static_cast<int64_t>(cell.col);
  const auto row = static_cast<int64_t>(cell.row);
  if (at_ && at_->row == cell.row && at_->col + 1 == cell.col) {
    countPlaced(col - 1 - d, col - 1 - d, row - d, row, false);  // the column left behind
    countPlaced(col + d, col + d, row - d, row - 1, true);       // the column come in
    at_ = cell;
    return;
  }
  if (at_) {
    const auto oldCol = static_cast<int64_t>(at_->col);
    const auto oldRow = static_cast<int64_t>(at_->row);
    countPlaced(oldCol - d, oldCol + d, oldRow - d, oldRow - 1, false);
    // In its own row the old cell's window holds it and what lies left of it
    // (the old cell only when a tile was placed there).
    countPlaced(oldCol - d, oldCol, oldRow, oldRow, false);
  }
  countPlaced(col - d, col + d, row - d, row - 1, true);
  countPlaced(col - d, col - 1, row, row, true);
  at_ = cell;
}

}  // namespace mosaic
