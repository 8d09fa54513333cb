#pragma once

namespace tarvo {

// Hands memory the allocator keeps after frees back to the system, so a
// long-running server returns to its size once a burst of load has passed.
// Costs a walk over the heap's free lists: call it now and then, not per
// request. Does nothing where the allocator offers no such call.
void ReleaseFreeMemory();

}  // namespace tarvo
