# Static build for 32-bit x86, with Debian's i686-linux-gnu-g++ and
# musl-dev:i386; the tests run under qemu-i386.
set(QUINDAREL_MACHINE i686)
set(QUINDAREL_GNU_TRIPLE i686-linux-gnu)
set(QUINDAREL_MUSL_TRIPLE i386-linux-musl)
set(QUINDAREL_DEBIAN_ARCH i386)
set(QUINDAREL_QEMU qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
