#pragma once
// What a user's database connections are doing, as plain numbers (no libpq
// here, so that the post store's and the ORM's public headers can hand it
// on).
#include <cstddef>
#include <vector>

#include "base/tally.hpp"

namespace pg {

struct PipelineStats {
  size_t open = 0;                         // event-loop connections open or being opened
  size_t busy = 0;                         // of those, the ones with statements on them
  size_t statements = 0;                   // statements given and not answered yet
  base::Histogram::Snapshot commitGroups;  // writes per commit group sent
};

// Bounds of the commit-group size buckets: 1, 2, 4, ... 256.
inline std::vector<double> CommitGroupBounds() {
  return {1, 2, 4, 8, 16, 32, 64, 128, 256};
}

}  // namespace pg
