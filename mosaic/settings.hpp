#pragma once
// The mosaic engine's settings from the environment, checked together at
// start-up: a value that cannot be read stops the program, naming it,
// instead of falling back to the default unseen.
#include "base/result.hpp"

namespace mosaic {

// TESSEL_MAX_PIXELS, TESSEL_MEMORY_BUDGET, TESSEL_JOBS, TESSEL_TILE_CACHE_BYTES
// (0 for no cache) and TESSEL_QUEUE_TIMEOUT: an error naming the first that is set
// to what the engine cannot read.
base::Status CheckSettings();

}  // namespace mosaic
