# Static build for 32-bit Arm with hardware floating point, with Debian's
# arm-linux-gnueabihf-g++ and musl-dev:armhf; the tests run under qemu-arm.
set(QUINDAREL_MACHINE armv7l)
set(QUINDAREL_GNU_TRIPLE arm-linux-gnueabihf)
set(QUINDAREL_MUSL_TRIPLE arm-linux-musleabihf)
set(QUINDAREL_DEBIAN_ARCH armhf)
set(QUINDAREL_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
