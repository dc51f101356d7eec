# The real host under injected system-call failures (tests/support/fault_shim.cpp):
# the duplex test, the randomized I/O workload, the message exchanges and
# the examples, each under several seeds.
add_library(fiberloop_fault_shim MODULE support/fault_shim.cpp)
target_link_libraries(fiberloop_fault_shim PRIVATE ${CMAKE_DL_LIBS})

set(FIBERLOOP_FAULT_SEEDS 1 2 3 CACHE STRING "Seeds of the fault suites")
# Transfers: often interrupted, refused or cut short; the runner's waits too.
set(FIBERLOOP_IO_FAULTS "eintr=0.05 eagain=0.05 short=0.3 epoll=0.05")

# fiberloop_fault_suite(NAME PROGRAM <target> FAULTS <rates> [ARGS ...] [EXPECT <regex>...])
# A whole test binary is one entry, so its time bound is three tests' worth,
# and it is among the longest runs (COST, see testing.cmake).
function(fiberloop_fault_suite name)
  cmake_parse_arguments(S "" "PROGRAM;FAULTS" "ARGS;EXPECT" ${ARGN})
  math(EXPR timeout "${FIBERLOOP_TEST_TIMEOUT} * 3")
  if(CMAKE_CROSSCOMPILING)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "~" emulator)
  endif()
  list(JOIN S_ARGS "~" args)
  list(JOIN S_EXPECT "~" expect)
  foreach(seed IN LISTS FIBERLOOP_FAULT_SEEDS)
    add_test(NAME faults_${name}_seed${seed}
      COMMAND ${CMAKE_COMMAND} -DSHIM=$<TARGET_FILE:fiberloop_fault_shim>
        "-DFAULTS=seed=${seed} ${S_FAULTS}" -DPROGRAM=$<TARGET_FILE:${S_PROGRAM}>
        "-DEMULATOR=${emulator}" "-DARGS=${args}" "-DEXPECT=${expect}"
        -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/support/run_with_faults.cmake)
    set_tests_properties(faults_${name}_seed${seed} PROPERTIES TIMEOUT ${timeout} COST 3)
  endforeach()
endfunction()

fiberloop_fault_suite(duplex PROGRAM io_duplex_tests FAULTS ${FIBERLOOP_IO_FAULTS})
fiberloop_fault_suite(io_model PROGRAM io_model_tests FAULTS ${FIBERLOOP_IO_FAULTS})
fiberloop_fault_suite(message_exchange PROGRAM message_exchange_tests FAULTS "epoll=0.2")
if(FIBERLOOP_EXAMPLES)
  # The demo cannot name its descriptors: every socket gets the faults.
  fiberloop_fault_suite(example_demo PROGRAM fiberloop_demo FAULTS "${FIBERLOOP_IO_FAULTS} sockets=1"
    EXPECT "client 1 got back \"hello from client 1\"" "client 2 got back \"hello from client 2\""
           "client 3 got back \"hello from client 3\"" "loop ended")
  fiberloop_fault_suite(example_request_reply PROGRAM fiberloop_request_reply FAULTS "epoll=0.5"
    EXPECT "request_reply: 3 answered, 1 timed out, as expected")
endif()

# A share of the stack mappings fail: reported to the caller, never a crash.
add_executable(stack_fault_tests looper/stack_fault_test.cpp)
target_link_libraries(stack_fault_tests PRIVATE looper fiberloop_testsupport GTest::gtest_main)
fiberloop_fault_suite(stack_mappings PROGRAM stack_fault_tests FAULTS "mmap=0.3")
