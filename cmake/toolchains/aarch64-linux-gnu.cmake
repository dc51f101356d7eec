# Cross build for AArch64; ctest runs the binaries under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(FIBERLOOP_CROSS_TRIPLE aarch64-linux-gnu)
# The newest processor qemu knows, so that BTI and PAC are enforced.
set(FIBERLOOP_CROSS_QEMU qemu-aarch64 -cpu max)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
