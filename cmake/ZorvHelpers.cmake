# Warnings for our own code only; third-party headers come in as SYSTEM.
add_library(zorv_warnings INTERFACE)
# g++ 12 reports the frame allocator of Asio coroutines as a mismatched new/delete: a false positive.
target_compile_options(zorv_warnings INTERFACE -Wall -Wextra -Werror
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
  # In a unity batch every source is an included file, so g++ takes a coroutine frame holding a
  # type from an unnamed namespace for a header's type of internal linkage: a false positive too.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>
  # clang flags libstdc++ 12's own use of get_temporary_buffer inside std::stable_sort.
  $<$<CXX_COMPILER_ID:Clang>:-Wno-deprecated-declarations>)

# Asio and Beast compiled once, in one translation unit, for every target that links this.
add_library(zorv_asio STATIC ${PROJECT_SOURCE_DIR}/cmake/asio_beast_src.cpp)
target_compile_definitions(zorv_asio PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)
target_link_libraries(zorv_asio PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)

# zorv_library(<target> <dir> [DEPS ...]): a static library from <dir>/src/**.cpp with <dir>/include
# as its public include path; an interface library while the directory has no sources yet.
function(zorv_library target dir)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${dir}/include PRIVATE ${dir}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE zorv_warnings ${ARG_PRIVATE_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${dir}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# zorv_tests(<prefix> <dir> DEPS ... [INCLUDES ...]): one gtest executable for the files directly in
# <dir> (<prefix>_tests) and one per subsystem folder <dir>/<room> (<prefix>_<room>_tests); ctest
# lists every case. `support` folders hold shared test code, not tests. The executables' names go
# to <prefix>_TEST_TARGETS in the caller's scope.
function(zorv_tests prefix dir)
  if(NOT ZORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS;INCLUDES" ${ARGN})
  set(made)
  file(GLOB top CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(groups)
  if(top)
    list(APPEND groups "${prefix}_tests|${dir}")
  endif()
  file(GLOB entries LIST_DIRECTORIES true ${dir}/*)
  foreach(e ${entries})
    get_filename_component(room ${e} NAME)
    if(IS_DIRECTORY ${e} AND NOT room STREQUAL "support")
      list(APPEND groups "${prefix}_${room}_tests|${e}")
    endif()
  endforeach()
  foreach(g ${groups})
    string(REPLACE "|" ";" parts "${g}")
    list(GET parts 0 t)
    list(GET parts 1 d)
    file(GLOB srcs CONFIGURE_DEPENDS ${d}/*.cpp)
    if(NOT srcs)
      continue()
    endif()
    add_executable(${t} ${srcs})
    target_link_libraries(${t} PRIVATE ${ARG_DEPS} zorv_testing_base GTest::gtest GTest::gmock GTest::gtest_main zorv_warnings)
    target_include_directories(${t} PRIVATE ${dir} ${ARG_INCLUDES})
    target_compile_definitions(${t} PRIVATE
      ZORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      ZORV_BINARY_DIR="${PROJECT_BINARY_DIR}")
    # Listing the tests when ctest starts, not after each link, keeps the sanitizer build's
    # critical path free of one start-up per test executable.
    gtest_discover_tests(${t} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT ${ZORV_TEST_TIMEOUT})
    list(APPEND made ${t})
  endforeach()
  set(${prefix}_TEST_TARGETS ${made} PARENT_SCOPE)
endfunction()
include(GoogleTest)
# A test's own limit; the sanitizers make a run two to three times slower.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  set(ZORV_TEST_TIMEOUT 600)
else()
  set(ZORV_TEST_TIMEOUT 300)
endif()
# Every executable links a whole crate library, and under the sanitizers each is a few hundred
# megabytes: lld links one about three times faster than ld.bfd. Only the programs of a release
# build keep ld.bfd (cmake/ZorvProgram.cmake), for its packed relocations.
find_program(ZORV_LLD ld.lld)
if(ZORV_LLD)
  add_link_options(-fuse-ld=lld)
endif()
