#include "base/memory.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "base/numbers.hpp"

namespace base {
namespace {

// What the control group allows, when it sets a number.
uint64_t cgroupLimit() {
  std::ifstream in("/sys/fs/cgroup/memory.max");
  std::string text;
  if (!(in >> text)) {
    return UINT64_MAX;
  }
  auto parsed = ParseInt64(text);
  return parsed && *parsed > 0 ? static_cast<uint64_t>(*parsed) : UINT64_MAX;
}

}  // namespace

uint64_t MemoryLimit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  uint64_t machine = uint64_t{4} << 30;  // when the system does not say
  if (pages > 0 && pageSize > 0) {
    const auto n = static_cast<uint64_t>(pages);
    const auto size = static_cast<uint64_t>(pageSize);
    machine = n > UINT64_MAX / size ? UINT64_MAX : n * size;
  }
  return std::min(machine, cgroupLimit());
}

void MapLargeBlocks() {
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
}

void ReturnFreeMemory() {
  (void)malloc_trim(0);
}

}  // namespace base
