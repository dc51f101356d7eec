# Cross build for 64-bit MIPS (n64), little-endian; ctest runs the binaries under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR mips64el)
set(FIBERLOOP_CROSS_TRIPLE mips64el-linux-gnuabi64)
set(FIBERLOOP_CROSS_QEMU qemu-mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
