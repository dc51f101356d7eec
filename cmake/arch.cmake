# call_in's assembly. arch/call_in.S picks the file for the processor and
# ABI from the compiler's own predefined macros, which see every flag that
# changes the target; the processor name a build system gives is not asked.
set(FIBERLOOP_CALL_IN ${PROJECT_SOURCE_DIR}/arch/call_in.S)

# The assembly gets the C flags too, so that ABI options given there
# (-m32, -mabi=, -msoft-float, -mbranch-protection=, ...) build and mark
# call_in.o for the same ABI as the rest of the program.
set(CMAKE_ASM_FLAGS "${CMAKE_C_FLAGS} ${CMAKE_ASM_FLAGS}")
foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
  set(CMAKE_ASM_FLAGS_${config} "${CMAKE_C_FLAGS_${config}}")
endforeach()
