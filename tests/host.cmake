find_package(GTest REQUIRED)

add_executable(driver_test
  driver_test.cpp
  fake_platform.cpp
  $<TARGET_OBJECTS:quindarel_driver>)
target_link_libraries(driver_test PRIVATE quindarel_posix_text GTest::gtest_main)
add_test(NAME driver COMMAND driver_test)

add_executable(layer_test layer_test.cpp ${PROJECT_SOURCE_DIR}/source/posix/console.cpp)
target_include_directories(layer_test PRIVATE ${PROJECT_SOURCE_DIR}/source/posix)
target_link_libraries(layer_test PRIVATE quindarel_posix_text GTest::gtest_main)
add_test(NAME layer COMMAND layer_test)

add_test(NAME end_to_end
  COMMAND ${QUINDAREL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/end_to_end.py
          --tool $<TARGET_FILE:Quindare>)

if(NOT QUINDAREL_SANITIZE)
  # The sanitizers' run-times are libraries of their own.
  add_test(NAME linkage
    COMMAND ${QUINDAREL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/linkage.py $<TARGET_FILE:Quindare>)
endif()

if(QUINDAREL_LINT)
  include(lint.cmake)
endif()

if(QUINDAREL_FUZZ)
  include(fuzz/fuzz.cmake)
endif()
