# The static checks over the tool's and the POSIX layer's sources, the
# format of every C++ file in the tree, and the man page.
find_program(QUINDAREL_CLANG_TIDY clang-tidy REQUIRED)
find_program(QUINDAREL_CPPCHECK cppcheck REQUIRED)
find_program(QUINDAREL_CLANG_FORMAT clang-format REQUIRED)

set(lint_sources
  ${PROJECT_SOURCE_DIR}/source/Quindarel/Quindare.cpp
  ${PROJECT_SOURCE_DIR}/source/Quindarel/probes.cpp
  ${PROJECT_SOURCE_DIR}/source/posix/btrfs.cpp
  ${PROJECT_SOURCE_DIR}/source/posix/console.cpp
  ${PROJECT_SOURCE_DIR}/source/posix/error.cpp
  ${PROJECT_SOURCE_DIR}/source/posix/files.cpp
  ${PROJECT_SOURCE_DIR}/source/posix/format.cpp
  ${PROJECT_SOURCE_DIR}/source/posix/memory.cpp
  ${PROJECT_SOURCE_DIR}/source/posix/startup.cpp
  ${PROJECT_SOURCE_DIR}/source/posix/text.cpp)

add_test(NAME clang_tidy
  COMMAND ${QUINDAREL_CLANG_TIDY} -p ${PROJECT_BINARY_DIR} --quiet ${lint_sources})

add_test(NAME cppcheck
  COMMAND ${QUINDAREL_CPPCHECK} --quiet --error-exitcode=1 --std=c++17 --language=c++
          --enable=warning,style,performance,portability --inline-suppr
          --suppress=missingIncludeSystem
          -I ${PROJECT_SOURCE_DIR}/source/posix
          ${lint_sources})

file(GLOB_RECURSE format_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/source/*.cpp ${PROJECT_SOURCE_DIR}/source/*.h
  ${PROJECT_SOURCE_DIR}/tests/*.cpp ${PROJECT_SOURCE_DIR}/tests/*.h)
add_test(NAME clang_format
  COMMAND ${QUINDAREL_CLANG_FORMAT} --dry-run --Werror ${format_sources})

# The man page, as mandoc judges it: any message at all fails.
find_program(QUINDAREL_MANDOC mandoc REQUIRED)
add_test(NAME man_page
  COMMAND ${QUINDAREL_MANDOC} -T lint -W warning ${PROJECT_SOURCE_DIR}/doc/Quindare.1)
set_tests_properties(man_page PROPERTIES FAIL_REGULAR_EXPRESSION ".")
