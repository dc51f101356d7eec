# Scale and soak: many connections, rounds of connecting and closing, and a
# long mixed run; they report resident memory and descriptors.
add_executable(scale_bench ${CMAKE_CURRENT_LIST_DIR}/scale_bench.cpp)
target_link_libraries(scale_bench PRIVATE looper benchmark::benchmark)
target_include_directories(scale_bench PRIVATE ${PROJECT_SOURCE_DIR})
add_executable(soak_bench ${CMAKE_CURRENT_LIST_DIR}/soak_bench.cpp)
target_link_libraries(soak_bench PRIVATE looper benchmark::benchmark)
target_include_directories(soak_bench PRIVATE ${PROJECT_SOURCE_DIR})
