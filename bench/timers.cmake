add_executable(timers_bench ${CMAKE_CURRENT_LIST_DIR}/timers_bench.cpp)
target_link_libraries(timers_bench PRIVATE looper benchmark::benchmark)
