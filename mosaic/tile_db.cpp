#include "mosaic/tile_db.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "mosaic/matching.hpp"

namespace mosaic {

// A k-d tree over the colours of a tile database, with removal. Points sit in
// small leaves; every node keeps the count of points still present below it
// and the bounding box of just those points, so searches skip used-up parts
// and prune with tight bounds however many tiles have been taken. A search
// returns exactly a nearest point: a subtree is skipped only when no point in
// it can be strictly nearer than the best one found.
class NearestIndex {
 public:
  // `payload[i]` is returned for the point `colors[i]`; positions()[i] tells
  // where that point went, for Remove.
  NearestIndex(const std::vector<Color>& colors, std::vector<void*> payload);

  // The position of a nearest point still present, or -1 when none is left.
  int64_t Nearest(const Color& target) const;
  void Remove(uint32_t pos);
  void* Payload(uint32_t pos) const { return payload_[pos]; }
  const std::vector<uint32_t>& Positions() const { return positionOf_; }

 private:
  static constexpr uint32_t kLeafSize = 8;
  struct Box {
    std::array<double, 3> lo{};
    std::array<double, 3> hi{};
  };
  struct Node {
    Box box;
    uint32_t begin = 0;
    uint32_t end = 0;
    uint32_t alive = 0;
    int32_t left = -1;  // children; -1 for a leaf
    int32_t right = -1;
    int32_t parent = -1;
  };

  int32_t build(uint32_t begin, uint32_t end, int32_t parent, std::vector<uint32_t>& order,
                const std::vector<Color>& colors);
  void refit(Node& node) const;
  void search(int32_t node, const std::array<double, 3>& t, double& bestSq, int64_t& best) const;
  static double boxDistanceSq(const Box& box, const std::array<double, 3>& t);

  std::vector<Node> nodes_;
  std::vector<std::array<double, 3>> points_;  // in tree order
  std::vector<uint8_t> alive_;
  std::vector<int32_t> leafOf_;
  std::vector<void*> payload_;
  std::vector<uint32_t> positionOf_;  // input index -> tree position
};

namespace {

std::array<double, 3> coords(const Color& c) {
  return {c.r, c.g, c.b};
}

}  // namespace

NearestIndex::NearestIndex(const std::vector<Color>& colors, std::vector<void*> payload) {
  const auto n = static_cast<uint32_t>(colors.size());
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) {
    order[i] = i;
  }
  nodes_.reserve(n / kLeafSize * 2 + 2);
  leafOf_.assign(n, -1);
  if (n > 0) {
    build(0, n, -1, order, colors);
  }
  points_.resize(n);
  alive_.assign(n, 1);
  payload_.resize(n);
  positionOf_.resize(n);
  for (uint32_t pos = 0; pos < n; ++pos) {
    points_[pos] = coords(colors[order[pos]]);
    payload_[pos] = payload[order[pos]];
    positionOf_[order[pos]] = pos;
  }
}

int32_t NearestIndex::build(uint32_t begin, uint32_t end, int32_t parent,
                            std::vector<uint32_t>& order, const std::vector<Color>& colors) {
  const auto id = static_cast<int32_t>(nodes_.size());
  nodes_.emplace_back();
  Box box;
  box.lo.fill(std::numeric_limits<double>::infinity());
  box.hi.fill(-std::numeric_limits<double>::infinity());
  for (uint32_t i = begin; i < end; ++i) {
    const auto p = coords(colors[order[i]]);
    for (int a = 0; a < 3; ++a) {
      box.lo[a] = std::min(box.lo[a], p[a]);
      box.hi[a] = std::max(box.hi[a], p[a]);
    }
  }
  {
    Node& node = nodes_[static_cast<size_t>(id)];
    node.box = box;
    node.begin = begin;
    node.end = end;
    node.alive = end - begin;
    node.parent = parent;
  }
  if (end - begin <= kLeafSize) {
    for (uint32_t i = begin; i < end; ++i) {
      leafOf_[i] = id;
    }
    return id;
  }
  int axis = 0;
  for (int a = 1; a < 3; ++a) {
    if (box.hi[a] - box.lo[a] > box.hi[axis] - box.lo[axis]) {
      axis = a;
    }
  }
  const uint32_t mid = begin + (end - begin) / 2;
  std::nth_element(
      order.begin() + begin, order.begin() + mid, order.begin() + end,
      [&](uint32_t x, uint32_t y) { return coords(colors[x])[axis] < coords(colors[y])[axis]; });
  const int32_t left = build(begin, mid, id, order, colors);
  const int32_t right = build(mid, end, id, order, colors);
  nodes_[static_cast<size_t>(id)].left = left;
  nodes_[static_cast<size_t>(id)].right = right;
  return id;
}

double NearestIndex::boxDistanceSq(const Box& box, const std::array<double, 3>& t) {
  // Per axis the gap from the target to the box (0 inside it). Rounding is
  // monotone, so this never exceeds the squared distance, computed the same
  // way, to any point inside the box.
  std::array<double, 3> d{};
  for (int a = 0; a < 3; ++a) {
    if (t[a] < box.lo[a]) {
      d[a] = box.lo[a] - t[a];
    } else if (t[a] > box.hi[a]) {
      d[a] = t[a] - box.hi[a];
    }
  }
  return (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
}

int64_t NearestIndex::Nearest(const Color& target) const {
  int64_t best = -1;
  double bestSq = std::numeric_limits<double>::infinity();
  if (!nodes_.empty()) {
    search(0, coords(target), bestSq, best);
  }
  return best;
}

void NearestIndex::search(int32_t id, const std::array<double, 3>& t, double& bestSq,
                          int64_t& best) const {
  const Node& node = nodes_[static_cast<size_t>(id)];
  if (node.alive == 0 || boxDistanceSq(node.box, t) >= bestSq) {
    return;
  }
  if (node.left < 0) {
    const Color target{t[0], t[1], t[2]};
    for (uint32_t pos = node.begin; pos < node.end; ++pos) {
      if (alive_[pos] == 0) {
        continue;
      }
      const auto& p = points_[pos];
      const double d = squaredDistance(target, Color{p[0], p[1], p[2]});
      if (d < bestSq) {
        bestSq = d;
        best = pos;
      }
    }
    return;
  }
  const Node& l = nodes_[static_cast<size_t>(node.left)];
  const Node& r = nodes_[static_cast<size_t>(node.right)];
  const double dl = l.alive > 0 ? boxDistanceSq(l.box, t) : std::numeric_limits<double>::infinity();
  const double dr = r.alive > 0 ? boxDistanceSq(r.box, t) : std::numeric_limits<double>::infinity();
  if (dl <= dr) {
    search(node.left, t, bestSq, best);
    search(node.right, t, bestSq, best);
  } else {
    search(node.right, t, bestSq, best);
    search(node.left, t, bestSq, best);
  }
}

void NearestIndex::refit(Node& node) const {
  Box box;
  box.lo.fill(std::numeric_limits<double>::infinity());
  box.hi.fill(-std::numeric_limits<double>::infinity());
  auto grow = [&box](const std::array<double, 3>& lo, const std::array<double, 3>& hi) {
    for (int a = 0; a < 3; ++a) {
      box.lo[a] = std::min(box.lo[a], lo[a]);
      box.hi[a] = std::max(box.hi[a], hi[a]);
    }
  };
  if (node.left < 0) {
    for (uint32_t pos = node.begin; pos < node.end; ++pos) {
      if (alive_[pos] != 0) {
        grow(points_[pos], points_[pos]);
      }
    }
  } else {
    for (int32_t child : {node.left, node.right}) {
      const Node& c = nodes_[static_cast<size_t>(child)];
      if (c.alive > 0) {
        grow(c.box.lo, c.box.hi);
      }
    }
  }
  node.box = box;
}

void NearestIndex::Remove(uint32_t pos) {
  if (pos >= alive_.size() || alive_[pos] == 0) {
    return;
  }
  alive_[pos] = 0;
  for (int32_t id = leafOf_[pos]; id >= 0;) {
    Node& node = nodes_[static_cast<size_t>(id)];
    --node.alive;
    refit(node);
    id = node.parent;
  }
}

TileDB::TileDB() = default;
TileDB::~TileDB() = default;
TileDB::TileDB(const TileDB& other) : map_(other.map_) {}
TileDB& TileDB::operator=(const TileDB& other) {
  if (this != &other) {
    map_ = other.map_;
    index_.reset();
  }
  return *this;
}
// Moving keeps the map's nodes, so an index that points at them stays valid.
TileDB::TileDB(TileDB&& other) noexcept = default;
TileDB& TileDB::operator=(TileDB&& other) noexcept = default;

void TileDB::Insert(std::string key, const Tile& tile) {
  index_.reset();
  map_.insert_or_assign(std::move(key), Slot{tile, 0});
}

bool TileDB::Erase(std::string_view key) {
  auto it = map_.find(key);
  if (it == map_.end()) {
    return false;
  }
  if (index_) {
    index_->Remove(it->second.indexPos);
  }
  map_.erase(it);
  return true;
}

const Tile* TileDB::Find(std::string_view key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second.tile;
}

void TileDB::ForEach(const std::function<void(const std::string&, const Tile&)>& fn) const {
  for (const auto& [key, slot] : map_) {
    fn(key, slot.tile);
  }
}

void TileDB::PrepareIndex() {
  if (index_) {
    return;
  }
  std::vector<Color> colors;
  std::vector<void*> payload;
  colors.reserve(map_.size());
  payload.reserve(map_.size());
  for (auto& entry : map_) {
    colors.push_back(entry.second.tile.color);
    payload.push_back(&entry);
  }
  index_ = std::make_unique<NearestIndex>(colors, std::move(payload));
  size_t i = 0;
  for (auto& entry : map_) {
    entry.second.indexPos = index_->Positions()[i++];
  }
}

std::string TileDB::TakeNearest(const Color& target) {
  if (map_.empty()) {
    return std::string();
  }
  PrepareIndex();
  const int64_t pos = index_->Nearest(target);
  if (pos < 0) {
    return std::string();
  }
  auto* entry = static_cast<Map::value_type*>(index_->Payload(static_cast<uint32_t>(pos)));
  std::string key = entry->first;
  Erase(key);
  return key;
}

}  // namespace mosaic
