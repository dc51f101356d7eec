#pragma once
// The thread that runs the fibers is the one that built the main fiber. Of
// the whole library only Notifier::notify may be called from another one;
// the building blocks check it where one comparison can.

namespace fiber {

// Notes the calling thread as the fibers' own (the main fiber's constructor).
void recordOwnerThread() noexcept;

// Ends the process with "<what> called from a thread that does not run the
// fibers" when the calling thread is another one than the main fiber's.
void checkOwnerThread(const char* what) noexcept;

}  // namespace fiber
