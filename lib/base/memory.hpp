#pragma once
// The memory a process may use, and how its allocator gives freed memory
// back to the system.
#include <cstddef>
#include <cstdint>

namespace base {

// The machine's memory, or less when the process's control group sets a
// bound (cgroup v2's memory.max).
uint64_t MemoryLimit();

// Blocks of at least this many bytes are mapped on their own and unmapped
// when freed.
inline constexpr size_t kMappedBlockBytes = size_t{256} * 1024;

// Makes the C library map every allocation of kMappedBlockBytes or more on
// its own and unmap it when it is freed. Otherwise glibc raises that bound
// to the size of each mapped block freed (up to 32 MiB), and from then on
// large blocks (answers, request bodies, pictures) come from its per-thread
// arenas, where freed space stays with the process: a flood of large
// answers left a post service gigabytes above its rest. Servers call it
// once at start-up; later calls change nothing.
void MapLargeBlocks();

// Gives the free memory of every allocator arena back to the system (the
// pages in the middle of a heap too, not only its top). It walks every
// arena under its lock: call it after much was freed, off the event loops.
void ReturnFreeMemory();

}  // namespace base
