# Static build for 64-bit Arm, with Debian's aarch64-linux-gnu-g++ and
# musl-dev:arm64; the tests run under qemu-aarch64.
set(QUINDAREL_MACHINE aarch64)
set(QUINDAREL_GNU_TRIPLE aarch64-linux-gnu)
set(QUINDAREL_MUSL_TRIPLE aarch64-linux-musl)
set(QUINDAREL_DEBIAN_ARCH arm64)
set(QUINDAREL_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
