# Dynamic build for 64-bit Arm with Debian's aarch64-linux-gnu-g++, against
# Debian's arm64 C library, for the Debian package and the RPM; the tests
# run under qemu-aarch64 with the arm64 libraries that the cross compiler
# brings.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUINDAREL_DEBIAN_ARCH arm64)
set(triple aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER ${triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

find_program(QUINDAREL_QEMU_PROGRAM qemu-aarch64)
if(QUINDAREL_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUINDAREL_QEMU_PROGRAM} -L /usr/${triple})
endif()
