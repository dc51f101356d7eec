#pragma once
// The life of one client connection: a fiber reads its requests line by
// line, answers every whole request that one read brought, and writes the
// answers before it waits again, or as soon as they fill the output budget.
// At the stop it answers what came before it and closes gracefully.
#include "server.h"

namespace kvd {

// Serves the accepted connection fd in the calling fiber until the client
// quits or goes, the connection is closed for it, or the server stops;
// then closes fd.
void serveConnection(int fd);

// Closes a connection on behalf of its fiber (the idle sweep, the
// shutdown), first sending reason if given and if the socket takes it at
// once: the fiber wakes, sees the close and ends.
void closeFor(Connection& c, const char* reason = nullptr);

}  // namespace kvd
