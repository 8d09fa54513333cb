#include "base/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarvo {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tarvo
