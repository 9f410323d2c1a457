# Builds the tool again from scratch in WORK, configured with OPTIONS (cache
# settings separated by '|'), and compares it byte for byte with FIRST.
# tests/CMakeLists.txt adds it as a test for a build.
string(REPLACE "|" ";" options "${OPTIONS}")
get_filename_component(name "${FIRST}" NAME)
file(REMOVE_RECURSE "${WORK}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G Ninja ${options}
          -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DQUINDAREL_TESTS=OFF
  COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK} --target Quindare
  COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
file(SHA256 "${FIRST}" first)
file(SHA256 "${WORK}/${name}" second)
message(STATUS "${FIRST}: ${first}")
message(STATUS "${WORK}/${name}: ${second}")
if(NOT first STREQUAL second)
  message(FATAL_ERROR "The two builds differ")
endif()
