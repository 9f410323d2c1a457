if(NOT QUINDAREL_MUSL)
  # The unit tests need GoogleTest and the C++ run-time, which the musl build
  # has neither of; they test the same sources here.
  find_package(GTest REQUIRED)

  add_executable(driver_test
    driver_test.cpp
    fake_platform.cpp
    $<TARGET_OBJECTS:quindarel_driver>)
  target_link_libraries(driver_test PRIVATE quindarel_posix_text GTest::gtest_main)
  add_test(NAME driver COMMAND driver_test)

  add_executable(layer_test layer_test.cpp
    ${PROJECT_SOURCE_DIR}/source/posix/console.cpp
    ${PROJECT_SOURCE_DIR}/source/posix/files.cpp)
  target_include_directories(layer_test PRIVATE ${PROJECT_SOURCE_DIR}/source/posix)
  target_link_libraries(layer_test PRIVATE quindarel_posix_text GTest::gtest_main)
  add_test(NAME layer COMMAND layer_test)
endif()

add_test(NAME end_to_end
  COMMAND ${QUINDAREL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/end_to_end.py
          --tool $<TARGET_FILE:Quindare>)

add_test(NAME parallel_pipe
  COMMAND ${QUINDAREL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/parallel_pipe.py $<TARGET_FILE:Quindare>)

if(QUINDAREL_MUSL)
  add_test(NAME linkage
    COMMAND ${QUINDAREL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/linkage.py --static
            $<TARGET_FILE:Quindare>)

  # A C++ run-time call must stop the musl link, not quietly bring in the
  # host's libraries. The probe is built on demand, in this build's own
  # tree, so no other build may run beside it.
  add_executable(cxx_runtime_probe EXCLUDE_FROM_ALL uses_cxx_runtime.cpp)
  add_test(NAME musl_refuses_cxx_runtime
    COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target cxx_runtime_probe)
  set_tests_properties(musl_refuses_cxx_runtime PROPERTIES
    PASS_REGULAR_EXPRESSION "undefined reference to `operator new"
    RESOURCE_LOCK build_tree)

  quindarel_add_reproducible_test(reproducible
    "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}|-DQUINDAREL_MUSL=ON")
elseif(NOT QUINDAREL_SANITIZE)
  # The sanitizers' run-times are libraries of their own.
  add_test(NAME linkage
    COMMAND ${QUINDAREL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/linkage.py --needs libc.so.6
            $<TARGET_FILE:Quindare>)
endif()

if(QUINDAREL_PACKAGE_TESTS)
  # The package as the package step makes it, made again into a folder of
  # the test's own.
  add_test(NAME package
    COMMAND ${QUINDAREL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/package.py
            --build ${PROJECT_BINARY_DIR} --work ${CMAKE_CURRENT_BINARY_DIR}/package
            --generator ${QUINDAREL_PACKAGE})
  set_tests_properties(package PROPERTIES RESOURCE_LOCK build_tree TIMEOUT 300)
endif()

if(QUINDAREL_LINT)
  include(lint.cmake)
endif()

if(QUINDAREL_FUZZ)
  include(fuzz/fuzz.cmake)
endif()
