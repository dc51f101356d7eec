# find_package(fiberloop): the targets fiberloop::looper, fiberloop::fiber and
# fiberloop::kel. Linking fiberloop::looper brings the other two.
# fiberloop::testing (virtual time, testing/virtual_time.h) is for a
# daemon's tests and brings fiberloop::looper. The offload pool's workers
# are threads.
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include(${CMAKE_CURRENT_LIST_DIR}/fiberloopTargets.cmake)
