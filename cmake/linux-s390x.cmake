# Static build for IBM Z, with Debian's s390x-linux-gnu-g++ and
# musl-dev:s390x; the tests run under qemu-s390x.
set(QUINDAREL_MACHINE s390x)
set(QUINDAREL_GNU_TRIPLE s390x-linux-gnu)
set(QUINDAREL_MUSL_TRIPLE s390x-linux-musl)
set(QUINDAREL_DEBIAN_ARCH s390x)
set(QUINDAREL_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
