# Shared by the cross toolchain files: a Debian GNU cross compiler for
# FIBERLOOP_CROSS_TRIPLE, with ctest running the binaries under
# FIBERLOOP_CROSS_QEMU (qemu-user) on the target's own loader and libraries;
# without FIBERLOOP_CROSS_QEMU, the machine runs them itself.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${FIBERLOOP_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${FIBERLOOP_CROSS_TRIPLE}-g++)
set(CMAKE_ASM_COMPILER ${FIBERLOOP_CROSS_TRIPLE}-gcc)

set(CMAKE_FIND_ROOT_PATH /usr/${FIBERLOOP_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(DEFINED FIBERLOOP_CROSS_QEMU)
  # -L gives qemu the target's loader and libraries.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FIBERLOOP_CROSS_QEMU};-L;/usr/${FIBERLOOP_CROSS_TRIPLE})
endif()
# Emulation is several times slower than the machine it runs on; a hung
# test still fails in two minutes.
set(FIBERLOOP_TEST_TIMEOUT 120 CACHE STRING "Seconds one test may take")
