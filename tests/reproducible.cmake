# Builds Quindare.exe again from scratch in WORK and compares it byte for
# byte with FIRST.
file(REMOVE_RECURSE "${WORK}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G Ninja
          -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
          -DQUINDAREL_TESTS=OFF
  COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK} --target Quindare
  COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
file(SHA256 "${FIRST}" first)
file(SHA256 "${WORK}/Quindare.exe" second)
message(STATUS "${FIRST}: ${first}")
message(STATUS "${WORK}/Quindare.exe: ${second}")
if(NOT first STREQUAL second)
  message(FATAL_ERROR "The two builds differ")
endif()
