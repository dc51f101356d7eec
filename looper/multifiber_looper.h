#pragma once
#include "host/kel.h"

namespace fiber {

// A request with this command sent to the looper's own id is answered with
// the fiber dump (see fiber/dump.h): the reply's string field KeyFiberDump
// holds the text dumpFibers writes.
constexpr unsigned int CmdDumpFibers = 0x00FB0001;
constexpr unsigned int KeyFiberDump = 1;

// The host looper made to run fibers. Build the main fiber first, then one
// of these; run() it in the main fiber, which becomes the loop's fiber:
// host callbacks and message handlers run in it and must not wait. The
// loop's fiber yields after every dispatched message and once before the
// runner waits, and the runner does not wait while another fiber is
// runnable.
class MultifiberLooper : public kel::Looper {
public:
    // The twelve values go to kel::Looper unchanged (its comment says what
    // each means); the defaults, all zeros, are a valid configuration.
    explicit MultifiberLooper(unsigned int v0 = 0, unsigned int v1 = 0, unsigned int v2 = 0,
                              unsigned int v3 = 0, unsigned int v4 = 0, unsigned int v5 = 0,
                              unsigned int v6 = 0, unsigned int v7 = 0, unsigned int v8 = 0,
                              unsigned int v9 = 0, unsigned int v10 = 0, unsigned int v11 = 0);
    ~MultifiberLooper() override;

    // CmdDumpFibers answers with the fiber dump; every other command goes
    // to kel::Looper::handleCmd.
    void handleCmd(const kel::message& m, unsigned int cmd) override;
    // The host's dispatch, then one yield once the handlers have returned.
    void dispatchMessage(kel::message& m) override;
    // 0 while another fiber is runnable, else the runner's own answer.
    unsigned int sleepTime(unsigned int t) override;
    // The host's run, with every wait of the calling fiber (the loop's, in
    // which handlers and callbacks run) a checked error while it runs: the
    // process ends with "ERROR: a message handler or host callback must not
    // wait" and the fiber dump on standard error.
    void run() override;
    // One yield; the before-sleep hook always runs this body.
    virtual void yieldBeforeSleep();
};

}  // namespace fiber
