# Cross build for 32-bit MIPS (o32), big-endian; ctest runs the binaries under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(FIBERLOOP_CROSS_TRIPLE mips-linux-gnu)
set(FIBERLOOP_CROSS_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
