# What every static cross build for Linux shares: one of Debian's cross
# compilers, the musl of the same machine from Debian's multiarch musl-dev,
# and qemu-user to run the tests. Each cmake/linux-ARCH.cmake names its
# machine and includes this.
#
#   QUINDAREL_MACHINE      the machine as `uname -m` names it there
#   QUINDAREL_GNU_TRIPLE   the cross compiler's prefix
#   QUINDAREL_MUSL_TRIPLE  musl's folders under /usr/include and /usr/lib
#   QUINDAREL_DEBIAN_ARCH  the machine as Debian names it
#   QUINDAREL_QEMU         the qemu-user program for the machine
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QUINDAREL_MACHINE})
set(CMAKE_CXX_COMPILER ${QUINDAREL_GNU_TRIPLE}-g++)

# Only musl's own folders are looked in, never the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

find_program(QUINDAREL_QEMU_PROGRAM ${QUINDAREL_QEMU})
if(QUINDAREL_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUINDAREL_QEMU_PROGRAM})
endif()
