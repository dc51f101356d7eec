# Headers keep compiling at the paths they had before they moved: each
# former path holds a generated header that includes the new one. The build
# tree sees them all; of the public ones, the package installs them too.
set(FIBERLOOP_MOVED_HEADERS_DIR ${PROJECT_BINARY_DIR}/moved_headers)

# Former path, then where the header is now.
set(FIBERLOOP_MOVED_HEADERS
  fiber/block_pool.h fiber/detail/block_pool.h
  fiber/check.h fiber/detail/check.h
  fiber/default_action.h fiber/detail/default_action.h
  fiber/exception_state.h fiber/detail/exception_state.h
  fiber/interrupts_held.h fiber/detail/interrupts_held.h
  fiber/owner_thread.h fiber/detail/owner_thread.h
  fiber/sanitizer.h fiber/detail/sanitizer.h
  fiber/sleeper_list.h fiber/detail/sleeper_list.h
  fiber/stack.h fiber/detail/stack.h
  fiber/valgrind.h fiber/detail/valgrind.h
  fiber/wait_queue.h fiber/detail/wait_queue.h
  host/bus.h host/detail/bus.h
  host/bus_limits.h host/detail/bus_limits.h
  host/bus_posts.h host/detail/bus_posts.h
  host/clock.h host/detail/clock.h
  host/epoll_mirror.h host/detail/epoll_mirror.h
  host/live_looper.h host/detail/live_looper.h
  host/message_phase.h host/detail/message_phase.h
  host/message_ring.h host/detail/message_ring.h
  host/registrations.h host/detail/registrations.h
  host/runner_impl.h host/detail/runner_impl.h
  host/socket_table.h host/detail/socket_table.h
  host/spare_capacity.h host/detail/spare_capacity.h
  host/timer_heap.h host/detail/timer_heap.h
  looper/deadline.h looper/detail/deadline.h
  looper/descriptor_map.h looper/detail/descriptor_map.h
  looper/fsock.h looper/detail/fsock.h
  looper/rounded_limit.h looper/detail/rounded_limit.h
  looper/transfer_length.h looper/detail/transfer_length.h
  looper/wakeup_fd.h looper/detail/wakeup_fd.h
  looper/connect.h looper/net/connect.h
  looper/listen.h looper/net/listen.h
  looper/wait_signal.h looper/net/wait_signal.h
  looper/socket_address.h looper/net/detail/socket_address.h)

set(FIBERLOOP_FORMER_HEADER_PATHS)
set(pairs ${FIBERLOOP_MOVED_HEADERS})
while(pairs)
  list(POP_FRONT pairs former moved_to)
  list(APPEND FIBERLOOP_FORMER_HEADER_PATHS ${former})
  file(CONFIGURE OUTPUT ${FIBERLOOP_MOVED_HEADERS_DIR}/${former}
    CONTENT "#pragma once\n// Moved; new code includes the header below.\n#include \"${moved_to}\"\n")
endwhile()
