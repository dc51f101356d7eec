# Cross build for 32-bit x86. An x86-64 kernel runs these programs itself,
# so they name the target's own loader and libraries and ctest starts them
# directly: qemu-i386 7.2 hangs in fork() of every dynamically linked
# program.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(FIBERLOOP_CROSS_TRIPLE i686-linux-gnu)
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-Wl,--dynamic-linker=/usr/i686-linux-gnu/lib/ld-linux.so.2 -Wl,-rpath,/usr/i686-linux-gnu/lib")
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
