# What every static cross build for Linux shares: one of Debian's cross
# compilers, the musl of the same machine from Debian's multiarch musl-dev
# (or, for a machine that Debian has no musl for, glibc's libc.a from its
# cross C library), and qemu-user to run the tests. Each
# cmake/linux-ARCH.cmake names its machine and includes this.
#
#   QUINDAREL_MACHINE       the machine as `uname -m` names it there
#   QUINDAREL_GNU_TRIPLE    the cross compiler's prefix
#   QUINDAREL_MUSL_TRIPLE   musl's folders under /usr/include and /usr/lib
#   QUINDAREL_DEBIAN_ARCH   the machine as Debian names it
#   QUINDAREL_QEMU          the qemu-user program for the machine
#   QUINDAREL_LIBC_PACKAGE  the C library's package, if not musl-dev:ARCH
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QUINDAREL_MACHINE})
if(NOT QUINDAREL_LIBC_PACKAGE)
  set(QUINDAREL_LIBC_PACKAGE musl-dev:${QUINDAREL_DEBIAN_ARCH})
endif()
set(QUINDAREL_CROSS_PACKAGES "g++-${QUINDAREL_GNU_TRIPLE} and ${QUINDAREL_LIBC_PACKAGE}")
# Said here, before CMake looks for the compiler, so that the message names
# the packages rather than only the missing program.
find_program(QUINDAREL_CROSS_COMPILER ${QUINDAREL_GNU_TRIPLE}-g++)
if(NOT QUINDAREL_CROSS_COMPILER)
  message(FATAL_ERROR "This build for ${QUINDAREL_MACHINE} needs Debian's cross compiler "
    "${QUINDAREL_GNU_TRIPLE}-g++, which is not on PATH here. Install Debian's "
    "${QUINDAREL_CROSS_PACKAGES} (tools/deps cross does).")
endif()
set(CMAKE_CXX_COMPILER ${QUINDAREL_GNU_TRIPLE}-g++)

# Only the target's own folders are looked in, never the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

find_program(QUINDAREL_QEMU_PROGRAM ${QUINDAREL_QEMU})
if(QUINDAREL_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUINDAREL_QEMU_PROGRAM})
endif()
