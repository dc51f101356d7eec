# What our three libraries share.
include(${CMAKE_CURRENT_LIST_DIR}/moved_headers.cmake)

# Sources and users include "fiber/...", "looper/...", "host/..." from the
# project root; installed, the same names resolve under include/fiberloop, so
# that those generic folder names stay out of a shared include directory.
# Headers that moved are found at their former paths too (moved_headers.cmake).
function(fiberloop_include_root target scope)
  target_include_directories(${target} ${scope}
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${FIBERLOOP_MOVED_HEADERS_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/fiberloop>)
  target_compile_features(${target} ${scope} cxx_std_17)
endfunction()

# fiberloop_library(NAME): the static library NAME, also known as fiberloop::NAME,
# the same name an installed package gives it.
function(fiberloop_library name)
  add_library(fiberloop::${name} ALIAS ${name})
  # libfiber.a would be too generic a file name for a shared library directory.
  set_target_properties(${name} PROPERTIES OUTPUT_NAME fiberloop_${name})
endfunction()
