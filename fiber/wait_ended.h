#pragma once

namespace fiber {

// What a blocking call returns when its wait ended before the thing it
// waited for: its time limit passed, an accepted interrupt came, or fbbreak
// ended a registry wait. errno is left as an earlier call set it; the
// fiber's receivedInterrupts tells an interrupt from the limit.
constexpr int waitEnded = -4;

}  // namespace fiber
