# Static build for 64-bit RISC-V, with Debian's riscv64-linux-gnu-g++ and
# glibc's libc.a from libc6-dev-riscv64-cross, since Debian has no musl for
# it (cmake/static-glibc.cmake); the tests run under qemu-riscv64.
set(QUINDAREL_MACHINE riscv64)
set(QUINDAREL_GNU_TRIPLE riscv64-linux-gnu)
set(QUINDAREL_DEBIAN_ARCH riscv64)
set(QUINDAREL_LIBC_PACKAGE libc6-dev-riscv64-cross)
set(QUINDAREL_QEMU qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
