add_executable(messages_bench ${CMAKE_CURRENT_LIST_DIR}/messages_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/counting_heap.cpp)
target_link_libraries(messages_bench PRIVATE looper benchmark::benchmark)
target_include_directories(messages_bench PRIVATE ${PROJECT_SOURCE_DIR})
