add_executable(messages_bench ${CMAKE_CURRENT_LIST_DIR}/messages_bench.cpp)
target_link_libraries(messages_bench PRIVATE looper benchmark::benchmark)
