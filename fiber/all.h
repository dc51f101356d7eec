#pragma once
// Every public header of the fiber library: fibers and their ring, the wait
// protocol, Signal, SyncOr, Mutex, spawn and the dump. Each may also be
// included on its own; looper/looper.h brings these and the rest of fiberloop.
#include "fiber/describe.h"
#include "fiber/dump.h"
#include "fiber/dump_line.h"
#include "fiber/fiber.h"
#include "fiber/mutex.h"
#include "fiber/signal.h"
#include "fiber/spawn.h"
#include "fiber/sync.h"
#include "fiber/syncor.h"
#include "fiber/wait_ended.h"
