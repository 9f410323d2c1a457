# Static build for 64-bit little-endian POWER, with Debian's
# powerpc64le-linux-gnu-g++ and musl-dev:ppc64el; the tests run under
# qemu-ppc64le.
set(QUINDAREL_MACHINE ppc64le)
set(QUINDAREL_GNU_TRIPLE powerpc64le-linux-gnu)
set(QUINDAREL_MUSL_TRIPLE powerpc64le-linux-musl)
set(QUINDAREL_DEBIAN_ARCH ppc64el)
set(QUINDAREL_QEMU qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
