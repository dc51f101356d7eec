#pragma once
// How a waiting fiber's wait object is put into words for a dump.
#include "fiber/dump_line.h"
#include "fiber/sync.h"

namespace fiber {

// Appends what s waits for to out (e.g. "fd 5 read (registry)") and returns
// true, or returns false without writing when s is not of its kind.
using SyncDescriber = bool (*)(const Sync* s, DumpLine& out);

// Adds a describer for a kind of wait object; the newest is tried first,
// the built-in ones (composites, a fiber's done, the building blocks'
// waits, Signal) last. Each wait
// object class of the library adds its own when the program starts.
// Returns false when the table of describers is full.
bool addSyncDescriber(SyncDescriber describe);

// Appends a description of s: the first describer that knows it, else its
// type name and address.
void describeSync(const Sync* s, DumpLine& out);

}  // namespace fiber
