# libFuzzer targets for the POSIX layer's text handling and its btrfs extent
# reader, each run for a bounded time as a test. New inputs go to a corpus in
# the build folder; the checked-in seeds are only read.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "QUINDAREL_FUZZ needs clang++ (libFuzzer)")
endif()
set(QUINDAREL_FUZZ_SECONDS 30 CACHE STRING "How long each text fuzz test runs")
# One search's answer is small and its reader short: its paths are covered
# in seconds.
set(QUINDAREL_FUZZ_EXTENT_SECONDS 15 CACHE STRING "How long the extent reader's fuzz test runs")

set(fuzz_text_sources text.cpp format.cpp)
set(fuzz_format_sources text.cpp format.cpp)
set(fuzz_extent_items_sources btrfs.cpp volume.cpp)
set(fuzz_text_seconds ${QUINDAREL_FUZZ_SECONDS})
set(fuzz_format_seconds ${QUINDAREL_FUZZ_SECONDS})
set(fuzz_extent_items_seconds ${QUINDAREL_FUZZ_EXTENT_SECONDS})
foreach(target text format extent_items)
  list(TRANSFORM fuzz_${target}_sources PREPEND ${PROJECT_SOURCE_DIR}/source/posix/)
  add_executable(fuzz_${target} ${CMAKE_CURRENT_LIST_DIR}/fuzz_${target}.cpp
    ${fuzz_${target}_sources})
  target_include_directories(fuzz_${target} PRIVATE
    ${PROJECT_SOURCE_DIR}/source/posix ${PROJECT_SOURCE_DIR}/tests/unit)
  target_compile_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus/${target})
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME fuzz_${target}
    COMMAND fuzz_${target} -max_total_time=${fuzz_${target}_seconds} -timeout=10
            -print_final_stats=1 ${corpus} ${CMAKE_CURRENT_LIST_DIR}/seeds/${target})
  set_tests_properties(fuzz_${target} PROPERTIES TIMEOUT 300)
endforeach()
# The reader's stand-in for the layer's pages: real ones, refused on cue.
target_sources(fuzz_extent_items PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit/scripted_pages.cpp)
