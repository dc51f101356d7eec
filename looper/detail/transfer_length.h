#pragma once
// Transfers return their byte count as an int.
#include <cerrno>
#include <climits>

namespace fiber {

// True when a transfer of len bytes can report its count; else sets errno
// to EINVAL, and the transfer must fail before anything moves.
inline bool lengthFitsResult(unsigned int len) {
    if (len <= INT_MAX) return true;
    errno = EINVAL;
    return false;
}

}  // namespace fiber
