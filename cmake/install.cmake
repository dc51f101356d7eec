# Installs the libraries, the headers their public ones need, a CMake
# package (find_package(fiberloop)) and pkg-config files.
include(CMakePackageConfigHelpers)

# fiberloop_header_closure(OUT HEADER...): the headers named and every header
# of ours they include, directly or through others; nothing else is public.
function(fiberloop_header_closure out)
  set(pending ${ARGN})
  set(found)
  while(pending)
    list(POP_FRONT pending header)
    if(header IN_LIST found)
      continue()
    endif()
    list(APPEND found ${header})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${header})
    file(STRINGS ${PROJECT_SOURCE_DIR}/${header} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
      list(APPEND pending ${included})
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

set(FIBERLOOP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/fiberloop)

install(TARGETS fiber kel kel_headers looper testing EXPORT fiberloopTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

fiberloop_header_closure(FIBERLOOP_PUBLIC_HEADERS fiber/fiber.h looper/looper.h host/kel.h
  testing/virtual_time.h)
foreach(header IN LISTS FIBERLOOP_PUBLIC_HEADERS)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/fiberloop/${folder})
endforeach()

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
