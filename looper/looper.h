#pragma once
// Fibers inside the host message loop: timed waits and sleeping, descriptor
// I/O, buffered streams, sockets and signals that block only the calling
// fiber, the looper that runs fibers, request and reply from a fiber, the
// building blocks between fibers (mutex, condition variable, semaphore,
// channel, task group), and work with other threads (notifier, offload,
// name lookup).
#include "fiber/fiber.h"
#include "looper/channel.h"
#include "looper/condition_variable.h"
#include "looper/fbio.h"
#include "looper/message_reply.h"
#include "looper/multifiber_looper.h"
#include "looper/net/connect.h"
#include "looper/net/listen.h"
#include "looper/net/wait_signal.h"
#include "looper/notifier.h"
#include "looper/offload.h"
#include "looper/reply_from_fiber.h"
#include "looper/resolve_host.h"
#include "looper/semaphore.h"
#include "looper/socket_event.h"
#include "looper/stream.h"
#include "looper/task_group.h"
#include "looper/timer_event.h"
// The descriptor registry, for programs that inspect it.
#include "looper/detail/fsock.h"
