#pragma once
// kvd with several worker processes on one SO_REUSEPORT port, and the
// parent that starts them, replaces those that die and stops them.
#include <signal.h>

#include <string>

namespace kvd {

// What a worker process runs: serves on listener until stopped and returns
// its exit status. It calls ready() once it accepts connections.
using WorkerMain = int (*)(int listener, void (*ready)());
// Prints that the daemon listens on port, once every worker does.
using Announce = void (*)(int port);

// Runs `count` workers on address:port (port 0: one free port for all)
// and supervises them until SIGINT or SIGTERM, which it passes on; it
// passes SIGUSR1 on as well. The signals of `handled` must be blocked.
// A worker that dies is reported on stderr and replaced, up to a limit;
// workers end when the parent dies. Returns the parent's exit status: 0
// when every worker stopped cleanly, 1 otherwise.
int superviseWorkers(const std::string& address, unsigned short port, unsigned long count,
                     const sigset_t& handled, WorkerMain worker, Announce announce);

}  // namespace kvd
