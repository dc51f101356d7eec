#pragma once
#include <cstddef>

namespace kel {

// A vector that grew for a burst gives its memory back once it is mostly
// empty again; a small one keeps its room, so steady work allocates nothing.
// (shrink_to_fit does nothing in a build without exceptions.)
template <typename Vector>
void releaseSpare(Vector& v) {
    constexpr std::size_t kept = 1024;
    if (v.capacity() > kept && v.size() < v.capacity() / 4) Vector(v.begin(), v.end()).swap(v);
}

}  // namespace kel
