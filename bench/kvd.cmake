# kvd's peers: the same protocol, store and limits on bare libuv callbacks
# and on Boost.Asio's stackful coroutines; kvd_compare.sh runs kvload
# against kvd and both.
if(LIBUV_FOUND)
  add_executable(fiberloop_kvd_uv ${CMAKE_CURRENT_LIST_DIR}/kvd_uv.cpp
    ${CMAKE_CURRENT_LIST_DIR}/peer_options.cpp ${PROJECT_SOURCE_DIR}/examples/kvd/protocol.cpp)
  set_target_properties(fiberloop_kvd_uv PROPERTIES OUTPUT_NAME kvd_uv)
  target_include_directories(fiberloop_kvd_uv PRIVATE ${PROJECT_SOURCE_DIR}/examples/kvd)
  target_link_libraries(fiberloop_kvd_uv PRIVATE PkgConfig::LIBUV)
endif()

# Without Boost.Coroutine only this peer is left out.
find_package(Boost QUIET COMPONENTS coroutine context)
if(TARGET Boost::coroutine)
  add_executable(fiberloop_kvd_asio ${CMAKE_CURRENT_LIST_DIR}/kvd_asio.cpp
    ${CMAKE_CURRENT_LIST_DIR}/peer_options.cpp ${PROJECT_SOURCE_DIR}/examples/kvd/protocol.cpp)
  set_target_properties(fiberloop_kvd_asio PROPERTIES OUTPUT_NAME kvd_asio)
  target_include_directories(fiberloop_kvd_asio PRIVATE ${PROJECT_SOURCE_DIR}/examples/kvd)
  # spawn in this Boost stands on the first Boost.Coroutine, which warns
  # that it is deprecated; the peer is measured as a user writes it today.
  target_compile_definitions(fiberloop_kvd_asio PRIVATE BOOST_COROUTINES_NO_DEPRECATION_WARNING)
  target_link_libraries(fiberloop_kvd_asio PRIVATE Boost::coroutine Boost::context)
endif()
