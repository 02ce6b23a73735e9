#include "agent-platform/process_heap.hpp"

#include <malloc.h>

namespace brenvia::platform {

// Two, not one: the worker that blocks in a long exchange rarely contends with the others for the heap lock,
// but one arena would make every thread queue behind every other's allocations.
void use_compact_heap() noexcept { (void)::mallopt(M_ARENA_MAX, 2); }

void release_free_heap() noexcept { (void)::malloc_trim(0); }

}  // namespace brenvia::platform
