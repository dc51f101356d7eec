# Cross build for 32-bit MIPS (o32), little-endian; ctest runs the binaries under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(FIBERLOOP_CROSS_TRIPLE mipsel-linux-gnu)
set(FIBERLOOP_CROSS_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
