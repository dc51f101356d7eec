# find_package(fiberloop): the targets fiberloop::looper, fiberloop::fiber and
# fiberloop::kel. Linking fiberloop::looper brings the other two.
include(${CMAKE_CURRENT_LIST_DIR}/fiberloopTargets.cmake)
