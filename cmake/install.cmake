# Installs the libraries, their listed headers, a CMake package
# (find_package(fiberloop)) and pkg-config files.
include(CMakePackageConfigHelpers)

set(FIBERLOOP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/fiberloop)

# The headers are each library's HEADERS file set, listed in its CMakeLists.txt.
install(TARGETS fiber kel kel_headers looper testing EXPORT fiberloopTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/fiberloop
  FILE_SET moved DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/fiberloop)

install(FILES ${PROJECT_SOURCE_DIR}/tools/gdb/fiberloop.py
  DESTINATION ${CMAKE_INSTALL_DATADIR}/fiberloop/gdb)

install(EXPORT fiberloopTargets NAMESPACE fiberloop:: DESTINATION ${FIBERLOOP_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/fiberloopConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_SOURCE_DIR}/cmake/fiberloopConfig.cmake
  ${PROJECT_BINARY_DIR}/fiberloopConfigVersion.cmake
  DESTINATION ${FIBERLOOP_CMAKE_DIR})

# pkg-config wants the directories relative to ${prefix} where they are, so
# that a sysroot or a moved prefix still works.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE ${CMAKE_INSTALL_${dir}})
    set(FIBERLOOP_PC_${dir} ${CMAKE_INSTALL_${dir}})
  else()
    set(FIBERLOOP_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
foreach(package fiberloop fiberloop-testing)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${package}.pc.in ${PROJECT_BINARY_DIR}/${package}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${package}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
