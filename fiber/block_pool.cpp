#include "fiber/detail/block_pool.h"

#include "fiber/detail/sanitizer.h"

namespace fiber {

#ifdef FIBER_ADDRESS_SANITIZER
// A dangling pointer must still meet freed memory.
extern const bool reuseFreedBlocks = false;
#else
extern const bool reuseFreedBlocks = true;
#endif

}  // namespace fiber
