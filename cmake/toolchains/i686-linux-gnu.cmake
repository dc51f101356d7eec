# Cross build for 32-bit x86. An x86-64 kernel runs these programs itself,
# so ctest starts them through the target's own loader and libraries
# rather than under qemu-i386, whose 7.2 release hangs in fork() of every
# dynamically linked program.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(FIBERLOOP_CROSS_TRIPLE i686-linux-gnu)
set(FIBERLOOP_CROSS_RUNNER /usr/i686-linux-gnu/lib/ld-linux.so.2 --library-path /usr/i686-linux-gnu/lib)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu-cross.cmake)
