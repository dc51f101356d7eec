# The building blocks between fibers and with other threads, beside their
# peers (std::mutex, two yields, libuv's async wake-up and work queue).
if(LIBUV_FOUND)
  add_executable(blocks_bench ${CMAKE_CURRENT_LIST_DIR}/blocks_bench.cpp)
  target_link_libraries(blocks_bench PRIVATE looper PkgConfig::LIBUV benchmark::benchmark)
else()
  message(STATUS "libuv not found: blocks_bench is not built")
endif()
