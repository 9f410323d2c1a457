# Cross build for 64-bit Windows with Debian's mingw-w64; the tests run
# under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_RC_COMPILER ${triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Debian's wine64 package puts the loader here when no wrapper is installed.
find_program(QUINDAREL_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
find_program(QUINDAREL_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine
  NO_CMAKE_FIND_ROOT_PATH)
if(QUINDAREL_WINE)
  # Debian's wine64 comes without wine64-preloader (it only suggests it), so
  # Wine's loader execs itself again and reserves the addresses that Windows
  # keeps fixed only once that image runs. The kernel puts that image's heap
  # anywhere in the GiB above the loader, and about one start in 10,000 the
  # heap covers 0x7ffe0000, the shared user data page: Wine then exits with
  # status 1 before the program runs, and says why only on its error
  # channel. Without a randomized layout the heap always begins right after
  # the loader, far below that page.
  find_program(QUINDAREL_SETARCH NAMES setarch REQUIRED)
  set(QUINDAREL_WINE_LOADER ${QUINDAREL_SETARCH} x86_64 --addr-no-randomize ${QUINDAREL_WINE})
  # A prefix of the build's own, no Wine diagnostics mixed into the output
  # under test, and one locale for every run: Wine reads the Unix command
  # line by the locale's character set.
  set(QUINDAREL_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/env WINEDEBUG=-all WINEPREFIX=${QUINDAREL_WINEPREFIX} LC_ALL=C.UTF-8
    ${QUINDAREL_WINE_LOADER})
endif()
