# cmake -DPROGRAM=<file> -P check_no_shared_libstdcxx.cmake: fails when the program, linked with
# a static libstdc++, would still load the shared one through a library it needs.
execute_process(COMMAND ldd ${PROGRAM} OUTPUT_VARIABLE libs ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ldd ${PROGRAM} failed: ${err}")
endif()
if(libs MATCHES "libstdc\\+\\+|libgcc_s")
  message(FATAL_ERROR "${PROGRAM} loads a shared C++ runtime beside its static one:\n${libs}")
endif()
