# Everything in this build is compiled against musl's headers and linked
# statically against musl's C library as a position-independent executable
# (a static PIE), so that the tool starts at close to the cost of an empty
# process, runs on any Linux, and still has its address space randomised.
#
# The compiler is g++, the host's or a cross compiler: musl ships no C++
# run-time, and the tool needs none. Its start files, musl's library and the compiler's own support
# library are all that the link sees, each by its full path: a reference to
# the C++ run-time, or to anything else, is an undefined symbol and stops the
# link, and no glibc object can come in without a word.

# Debian keeps each machine's musl in folders named by its triple. A cross
# toolchain file names the target's; a native build's is the host's. Only a
# native build looks in the folders of a musl built from source, which say
# nothing of their machine: a cross build never falls back on them, so it
# never compiles against another machine's headers.
if(NOT QUINDAREL_MUSL_TRIPLE)
  set(QUINDAREL_MUSL_TRIPLE ${CMAKE_SYSTEM_PROCESSOR}-linux-musl)
endif()
set(QUINDAREL_MUSL_INCLUDE_HINTS /usr/include/${QUINDAREL_MUSL_TRIPLE})
set(QUINDAREL_MUSL_HINTS /usr/lib/${QUINDAREL_MUSL_TRIPLE})
if(NOT CMAKE_CROSSCOMPILING)
  list(APPEND QUINDAREL_MUSL_INCLUDE_HINTS /usr/lib/musl/include /usr/local/musl/include)
  list(APPEND QUINDAREL_MUSL_HINTS /usr/lib/musl/lib /usr/local/musl/lib)
endif()
find_path(QUINDAREL_MUSL_INCLUDE NAMES stdio.h PATHS ${QUINDAREL_MUSL_INCLUDE_HINTS}
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
find_file(QUINDAREL_MUSL_LIBC libc.a PATHS ${QUINDAREL_MUSL_HINTS}
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
# Debian's musl specs file starts a static program with crt1.o or Scrt1.o;
# a static PIE needs rcrt1.o, which relocates the program before main.
find_file(QUINDAREL_MUSL_RCRT1 rcrt1.o PATHS ${QUINDAREL_MUSL_HINTS}
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT QUINDAREL_MUSL_INCLUDE OR NOT QUINDAREL_MUSL_LIBC OR NOT QUINDAREL_MUSL_RCRT1)
  if(CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR
      "This build links Quindare statically against musl for ${CMAKE_SYSTEM_PROCESSOR}, "
      "which is not installed here: no ${QUINDAREL_MUSL_TRIPLE} folders under /usr/include "
      "and /usr/lib. Install Debian's musl-dev:${QUINDAREL_DEBIAN_ARCH} and "
      "${QUINDAREL_GNU_TRIPLE}-g++'s package, after dpkg --add-architecture "
      "${QUINDAREL_DEBIAN_ARCH} (tools/deps cross does both).")
  endif()
  message(FATAL_ERROR
    "The default build links Quindare statically against musl, which is not "
    "installed here. Install Debian's musl-tools and musl-dev (tools/deps build "
    "does), or build against the system C library without the tests, which need "
    "GoogleTest: cmake --preset glibc -DQUINDAREL_TESTS=OFF && cmake --build "
    "--preset glibc.")
endif()
get_filename_component(QUINDAREL_MUSL_LIB "${QUINDAREL_MUSL_LIBC}" DIRECTORY)

# The compiler's own pieces: the headers it keeps for itself (stdarg.h,
# stddef.h), the C run-time begin and end files, and libgcc.
function(quindarel_compiler_file variable name)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no ${name} for the musl build")
  endif()
  set(${variable} "${path}" PARENT_SCOPE)
endfunction()
quindarel_compiler_file(compiler_include include)
quindarel_compiler_file(crtbegin crtbeginS.o)
quindarel_compiler_file(crtend crtendS.o)
quindarel_compiler_file(libgcc libgcc.a)

add_compile_options(-nostdinc "SHELL:-isystem ${QUINDAREL_MUSL_INCLUDE}"
  "SHELL:-isystem ${compiler_include}")
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# What a run costs beyond its calls is the pages it touches (tools/benchmark).
# musl's start of a static PIE relocates it and never makes its relro part
# read-only (the segment stays writable all the run, as /proc/PID/maps
# shows), so a relro page of its own would only cost two page faults, one to
# read it and one to write its relocations: without it, that data shares the
# page where the data ends, which the kernel's loader has touched already.
# The sections are sorted by name, so that static memory marked LATE_STATIC
# (source/posix/layer.h) goes after the C library's own state, which every
# run touches, and an ordinary run touches one page of .bss for both.
add_link_options(-Wl,-z,norelro -Wl,--sort-section=name)

# Some compilers' link specs (Debian's for 32-bit Arm) do not know
# -static-pie and name their glibc loader as the interpreter all the same;
# a static PIE has none. libgcc and musl's libc.a need each other (on 32-bit
# Arm a 64-bit division by zero raises a signal), so they are one group.
set(CMAKE_CXX_LINK_EXECUTABLE
  "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> -static-pie -Wl,--no-dynamic-linker -nostdlib \
${QUINDAREL_MUSL_RCRT1} ${QUINDAREL_MUSL_LIB}/crti.o ${crtbegin} \
<OBJECTS> -o <TARGET> <LINK_LIBRARIES> \
-Wl,--start-group ${QUINDAREL_MUSL_LIBC} ${libgcc} -Wl,--end-group \
${crtend} ${QUINDAREL_MUSL_LIB}/crtn.o")
