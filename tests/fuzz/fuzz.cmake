# libFuzzer targets for the POSIX layer's text handling, each run for a
# bounded time as a test. New inputs go to a corpus in the build folder; the
# checked-in seeds are only read.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "QUINDAREL_FUZZ needs clang++ (libFuzzer)")
endif()
set(QUINDAREL_FUZZ_SECONDS 30 CACHE STRING "How long each fuzz test runs")

foreach(target text format)
  add_executable(fuzz_${target}
    ${CMAKE_CURRENT_LIST_DIR}/fuzz_${target}.cpp
    ${PROJECT_SOURCE_DIR}/source/posix/text.cpp
    ${PROJECT_SOURCE_DIR}/source/posix/format.cpp)
  target_include_directories(fuzz_${target} PRIVATE
    ${PROJECT_SOURCE_DIR}/source/posix ${PROJECT_SOURCE_DIR}/tests/unit)
  target_compile_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus/${target})
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME fuzz_${target}
    COMMAND fuzz_${target} -max_total_time=${QUINDAREL_FUZZ_SECONDS} -timeout=10
            -print_final_stats=1 ${corpus} ${CMAKE_CURRENT_LIST_DIR}/seeds/${target})
  set_tests_properties(fuzz_${target} PROPERTIES TIMEOUT 300)
endforeach()
