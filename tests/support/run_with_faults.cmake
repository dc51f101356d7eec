# Runs one program under the fault shim; ctest calls it with cmake -P:
#   -DSHIM=<the shim> -DFAULTS=<value of FIBERLOOP_FAULTS> -DPROGRAM=<file>
#   [-DEMULATOR=<qemu~-L~prefix or valgrind~options>] [-DARGS=<arg~arg>] [-DEXPECT=<regex~regex>]
# Lists are separated by ~. Passes when the program exits with 0, the shim
# injected something and every EXPECT regex matches its output: a run that
# met no fault proves nothing.
foreach(list EMULATOR ARGS EXPECT)
  string(REPLACE "~" ";" ${list} "${${list}}")
endforeach()

set(ENV{FIBERLOOP_FAULTS} "${FAULTS}")
if(EMULATOR MATCHES "qemu")
  # qemu-user is a host program: only the target gets the shim.
  set(ENV{QEMU_SET_ENV} "LD_PRELOAD=${SHIM}")
else()
  set(ENV{LD_PRELOAD} "${SHIM}")
endif()

execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGS}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")

if(NOT status EQUAL 0)
  message(FATAL_ERROR "under faults \"${FAULTS}\": ${PROGRAM} ended with ${status}")
endif()
if(NOT err MATCHES "faults: seed" OR err MATCHES "faults: none injected")
  message(FATAL_ERROR "under faults \"${FAULTS}\": nothing was injected")
endif()
foreach(expected IN LISTS EXPECT)
  if(NOT out MATCHES "${expected}")
    message(FATAL_ERROR "under faults \"${FAULTS}\": no output matches \"${expected}\"")
  endif()
endforeach()
