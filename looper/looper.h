#pragma once
// Fibers inside the host message loop: timed waits and sleeping, descriptor
// I/O, buffered streams, sockets and signals that block only the calling
// fiber, the looper that runs fibers, and request and reply from a fiber.
#include "fiber/fiber.h"
#include "looper/connect.h"
#include "looper/fbio.h"
#include "looper/fsock.h"
#include "looper/listen.h"
#include "looper/message_reply.h"
#include "looper/multifiber_looper.h"
#include "looper/reply_from_fiber.h"
#include "looper/socket_event.h"
#include "looper/stream.h"
#include "looper/timer_event.h"
#include "looper/wait_signal.h"
