# Cross build for 64-bit RISC-V (LP64D); ctest runs the binaries under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(FIBERLOOP_CROSS_TRIPLE riscv64-linux-gnu)
set(FIBERLOOP_CROSS_QEMU qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
