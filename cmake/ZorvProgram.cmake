# zorv_program(<target>): link options of the two programs, chosen for start-up time. Most of a
# short run went to the loader's symbol lookups, and each C++ shared library (libstdc++ and every
# library built on it) adds thousands of them: the programs take libstdc++ and libgcc statically and
# load only C libraries. A test checks that no shared library brings libstdc++ back, as two copies
# of it in one process would not work together. Sanitizer builds keep the shared runtime. Relative
# relocations are packed (RELR), so the loader reads a few kilobytes of them instead of 200.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" ZORV_LINKER_PACKS_RELOCS)
function(zorv_program target)
  target_link_options(${target} PRIVATE -Wl,--as-needed)
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    return()
  endif()
  if(ZORV_LINKER_PACKS_RELOCS)
    # ld.bfd, which packs them; the last -fuse-ld wins over the build's lld.
    target_link_options(${target} PRIVATE -fuse-ld=bfd -Wl,-z,pack-relative-relocs)
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  if(ZORV_BUILD_TESTS)
    add_test(NAME ${target}_loads_no_cxx_shared_library
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}>
              -P ${PROJECT_SOURCE_DIR}/cmake/check_no_shared_libstdcxx.cmake)
  endif()
endfunction()
