#pragma once
// The post programs' own settings from the environment, checked together at
// start-up, before anything listens.
#include "base/result.hpp"

namespace quill {

// QUILL_MAX_BODY_BYTES, QUILL_DB_POOL_SIZE and QUILL_EVENT_LOOPS: an error
// naming the first that is set to what the program cannot read.
base::Status CheckSettings();

}  // namespace quill
