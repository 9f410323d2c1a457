# Quindare.exe under Wine, the toolchain's cross-compiling emulator.
if(NOT CMAKE_CROSSCOMPILING)
  message(STATUS "The Windows tests run from the mingw-w64 cross build, under Wine; none here")
  return()
endif()
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR "The Windows tests need Wine (Debian's wine64) as the cross-compiling emulator")
endif()

add_executable(holder windows/holder.cpp)
target_link_libraries(holder PRIVATE quindarel_platform)
target_link_options(holder PRIVATE -static)

# The first start of Wine makes its prefix, which takes a while; the tests
# wait for it rather than race to make it. One Wine server serves them all.
if(NOT QUINDAREL_WINESERVER)
  message(FATAL_ERROR "The Windows tests need wineserver (Debian's wine64)")
endif()
add_test(NAME wine_prefix
  COMMAND ${CMAKE_COMMAND}
          "-DWINE=${QUINDAREL_WINE_LOADER}"
          -DWINESERVER=${QUINDAREL_WINESERVER}
          -DPREFIX=${QUINDAREL_WINEPREFIX}
          -P ${CMAKE_CURRENT_LIST_DIR}/wine_start.cmake)
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
add_test(NAME wine_server_stop
  COMMAND ${CMAKE_COMMAND}
          -DWINESERVER=${QUINDAREL_WINESERVER}
          -DPREFIX=${QUINDAREL_WINEPREFIX}
          -P ${CMAKE_CURRENT_LIST_DIR}/wine_stop.cmake)
set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT 60)

add_test(NAME windows_end_to_end
  COMMAND ${QUINDAREL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/end_to_end/end_to_end.py
          --tool $<TARGET_FILE:Quindare> --holder $<TARGET_FILE:holder>
          -- ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(windows_end_to_end PROPERTIES FIXTURES_REQUIRED wine)

# The file-system table's row of Wine, on files in the work folder.
add_test(NAME file_systems_wine
  COMMAND ${QUINDAREL_PYTHON} ${PROJECT_SOURCE_DIR}/tools/file-systems
          --check ${PROJECT_SOURCE_DIR}/doc/file-systems.md --wine
          -- ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:Quindare>)
set_tests_properties(file_systems_wine PROPERTIES FIXTURES_REQUIRED wine)

add_executable(printable_name_test windows/printable_name_test.cpp
  ${PROJECT_SOURCE_DIR}/source/windows/console.cpp)
target_link_libraries(printable_name_test PRIVATE quindarel_platform quindarel_rules)
target_link_options(printable_name_test PRIVATE -static)
add_test(NAME windows_printable_name COMMAND printable_name_test)
set_tests_properties(windows_printable_name PROPERTIES FIXTURES_REQUIRED wine
  PASS_REGULAR_EXPRESSION "^0 failed")

add_test(NAME windows_metadata
  COMMAND ${QUINDAREL_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/pe_metadata.py $<TARGET_FILE:Quindare>)

quindarel_add_reproducible_test(windows_reproducible
  "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}")
