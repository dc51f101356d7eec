#pragma once
// The life of one client connection: a fiber reads its requests line by
// line, answers every whole request that one read brought, and writes the
// answers in one go before it waits again.
#include "server.h"

namespace kvd {

// Serves the accepted connection fd in the calling fiber until the client
// quits or goes, the connection is closed for it, or the server stops;
// then closes fd.
void serveConnection(int fd);

// Closes a connection on behalf of its fiber (the idle sweep, the
// shutdown): the fiber wakes, sees the close and ends.
void closeFor(Connection& c);

}  // namespace kvd
