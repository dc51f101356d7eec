# kvd's peer: the same protocol, store and limits on bare libuv callbacks;
# kvd_compare.sh runs kvload against both.
if(LIBUV_FOUND)
  add_executable(fiberloop_kvd_uv ${CMAKE_CURRENT_LIST_DIR}/kvd_uv.cpp
    ${PROJECT_SOURCE_DIR}/examples/kvd/protocol.cpp)
  set_target_properties(fiberloop_kvd_uv PROPERTIES OUTPUT_NAME kvd_uv)
  target_include_directories(fiberloop_kvd_uv PRIVATE ${PROJECT_SOURCE_DIR}/examples/kvd)
  target_link_libraries(fiberloop_kvd_uv PRIVATE PkgConfig::LIBUV)
endif()
