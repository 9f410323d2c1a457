# The static checks over the tool's and the POSIX layer's sources, the
# format of every C++ file in the tree, and the man page.
find_program(QUINDAREL_CLANG_TIDY clang-tidy REQUIRED)
find_program(QUINDAREL_CPPCHECK cppcheck REQUIRED)
find_program(QUINDAREL_CLANG_FORMAT clang-format REQUIRED)

# Every source of the tool and the layer that this build compiles, so that a
# new file is checked without being named here; off Linux the layer takes
# btrfs_absent.cpp and f2fs_absent.cpp instead, which are not in this
# build's compile commands.
file(GLOB lint_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/source/Quindarel/*.cpp ${PROJECT_SOURCE_DIR}/source/posix/*.cpp)
list(REMOVE_ITEM lint_sources ${PROJECT_SOURCE_DIR}/source/posix/btrfs_absent.cpp
  ${PROJECT_SOURCE_DIR}/source/posix/f2fs_absent.cpp)

add_test(NAME clang_tidy
  COMMAND ${QUINDAREL_CLANG_TIDY} -p ${PROJECT_BINARY_DIR} --quiet ${lint_sources})

# cppcheck has no switch for one check: it runs every check of the groups it
# is given, and each release's findings in them are mended in the sources or
# suppressed here with the reason. From 2.11 on it stops following branches
# past a bound unless told otherwise, and says so as a finding (2.17 does, on
# btrfs.cpp and text.cpp); the exhaustive level follows them all, in well
# under a second over these sources. 2.10 follows them all and knows no such
# option.
execute_process(COMMAND ${QUINDAREL_CPPCHECK} --version
  OUTPUT_VARIABLE cppcheck_version OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX MATCH "[0-9]+(\\.[0-9]+)+" cppcheck_version "${cppcheck_version}")
set(cppcheck_level)
if(cppcheck_version VERSION_GREATER_EQUAL 2.11)
  set(cppcheck_level --check-level=exhaustive)
endif()
add_test(NAME cppcheck
  COMMAND ${QUINDAREL_CPPCHECK} --quiet --error-exitcode=1 --std=c++17 --language=c++
          ${cppcheck_level}
          --enable=warning,style,performance,portability --inline-suppr
          --suppress=missingIncludeSystem
          -I ${PROJECT_SOURCE_DIR}/source/posix
          ${lint_sources})

file(GLOB_RECURSE format_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/source/*.cpp ${PROJECT_SOURCE_DIR}/source/*.h
  ${PROJECT_SOURCE_DIR}/tests/*.cpp ${PROJECT_SOURCE_DIR}/tests/*.h ${PROJECT_SOURCE_DIR}/tests/*.c)
add_test(NAME clang_format
  COMMAND ${QUINDAREL_CLANG_FORMAT} --dry-run --Werror ${format_sources})

# The README's and the documents' links, which lead a reader to where each
# fact lives.
add_test(NAME doc_links
  COMMAND ${QUINDAREL_PYTHON} ${PROJECT_SOURCE_DIR}/tests/unit/doc_links_test.py)

# The man page, as mandoc judges it: any message at all fails.
find_program(QUINDAREL_MANDOC mandoc REQUIRED)
add_test(NAME man_page
  COMMAND ${QUINDAREL_MANDOC} -T lint -W warning ${PROJECT_SOURCE_DIR}/doc/Quindare.1)
set_tests_properties(man_page PROPERTIES FAIL_REGULAR_EXPRESSION ".")
