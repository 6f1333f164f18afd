#pragma once
// What a mosaic costs in processor time, estimated before its picture is
// decoded from what the form asks and the picture's header: its pixels, its
// blocks, the tiles it decodes, the output scale and the repeat distance.
// A job estimated beyond the bound is refused before it starts, so one
// upload cannot hold a worker (and its cores) for minutes.
#include <chrono>
#include <cstdint>

#include "base/settings.hpp"
#include "mosaic/look.hpp"

namespace mosaic {

// What the estimate is made from.
struct JobShape {
  uint64_t width = 0;  // of the picture, as its header says
  uint64_t height = 0;
  int64_t tileSize = 1;
  MosaicLook look;
  uint64_t tiles = 0;  // tiles loaded
};

// Processor time of one core the job is expected to take. The figures are
// measured on the benchmark's generated tiles and photos (bench/mosaic) and
// err on the high side.
std::chrono::microseconds EstimatedCpu(const JobShape& job);

// The smallest tile size at which the same job is estimated within
// `bound`, or 0 when none is (the pixels alone cost more).
int64_t SmallestAffordableTileSize(JobShape job, std::chrono::microseconds bound);

// TESSEL_MAX_JOB_SECONDS: the estimated processor time beyond which a
// mosaic is refused; 0 for no bound.
std::chrono::milliseconds MaxJobCpu();
inline constexpr int64_t kDefaultMaxJobCpuMillis = base::DefaultOf("TESSEL_MAX_JOB_SECONDS");

}  // namespace mosaic
