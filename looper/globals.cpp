#include "looper/detail/globals.h"

namespace fiber::detail {

LooperGlobals looperGlobals;

}  // namespace fiber::detail
