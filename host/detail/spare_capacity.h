#pragma once
#include <cstddef>

namespace kel {

// The room a table keeps after a burst, in elements, so that steady work
// allocates nothing; a larger one gives its memory back once the burst is
// over.
constexpr std::size_t keptAfterBurst = 1024;

// A vector that grew for a burst gives its memory back once it is mostly
// empty again; a small one keeps its room.
// (shrink_to_fit does nothing in a build without exceptions.)
template <typename Vector>
void releaseSpare(Vector& v) {
    if (v.capacity() > keptAfterBurst && v.size() < v.capacity() / 4)
        Vector(v.begin(), v.end()).swap(v);
}

}  // namespace kel
