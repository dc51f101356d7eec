add_executable(memory_bench ${CMAKE_CURRENT_LIST_DIR}/memory_bench.cpp)
target_link_libraries(memory_bench PRIVATE kel benchmark::benchmark)
target_include_directories(memory_bench PRIVATE ${PROJECT_SOURCE_DIR})
