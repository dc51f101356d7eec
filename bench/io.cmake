# Ping-pong over socketpairs: fibers beside bare epoll, libuv and blocking
# threads, in one binary so that their ratios come from one run.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(LIBUV QUIET IMPORTED_TARGET libuv)
endif()
if(LIBUV_FOUND)
  add_executable(io_bench ${CMAKE_CURRENT_LIST_DIR}/io_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/counting_heap.cpp)
  target_link_libraries(io_bench PRIVATE looper PkgConfig::LIBUV benchmark::benchmark)
  target_include_directories(io_bench PRIVATE ${PROJECT_SOURCE_DIR})
else()
  message(STATUS "libuv not found: io_bench is not built")
endif()

# Short connections torn down by close or by fbclose, on reused numbers or fresh ones.
add_executable(teardown_bench ${CMAKE_CURRENT_LIST_DIR}/teardown_bench.cpp)
target_link_libraries(teardown_bench PRIVATE looper benchmark::benchmark)
target_include_directories(teardown_bench PRIVATE ${PROJECT_SOURCE_DIR})

# The main job's shape on the fb path: a read, a store asked over the bus, a
# write, per request; epoll_ctl and epoll_wait counted per request.
if(LIBUV_FOUND)
  add_executable(bus_exchange_bench ${CMAKE_CURRENT_LIST_DIR}/bus_exchange_bench.cpp)
  target_link_libraries(bus_exchange_bench PRIVATE looper PkgConfig::LIBUV benchmark::benchmark)
endif()
