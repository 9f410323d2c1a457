# Everything in this build is compiled against musl's headers and linked
# statically against musl's C library as a position-independent executable
# (a static PIE), so that the tool starts at close to the cost of an empty
# process, runs on any Linux, and still has its address space randomised.
#
# The compiler is the host's g++: musl ships no C++ run-time, and the tool
# needs none. Its start files, musl's library and the compiler's own support
# library are all that the link sees, each by its full path: a reference to
# the C++ run-time, or to anything else, is an undefined symbol and stops the
# link, and no glibc object can come in without a word.

set(QUINDAREL_MUSL_HINTS /usr/lib/x86_64-linux-musl /usr/lib/musl/lib /usr/local/musl/lib)
find_path(QUINDAREL_MUSL_INCLUDE NAMES stdio.h
  PATHS /usr/include/x86_64-linux-musl /usr/lib/musl/include /usr/local/musl/include
  NO_DEFAULT_PATH)
find_file(QUINDAREL_MUSL_LIBC libc.a PATHS ${QUINDAREL_MUSL_HINTS} NO_DEFAULT_PATH)
# Debian's musl specs file starts a static program with crt1.o or Scrt1.o;
# a static PIE needs rcrt1.o, which relocates the program before main.
find_file(QUINDAREL_MUSL_RCRT1 rcrt1.o PATHS ${QUINDAREL_MUSL_HINTS} NO_DEFAULT_PATH)
if(NOT QUINDAREL_MUSL_INCLUDE OR NOT QUINDAREL_MUSL_LIBC OR NOT QUINDAREL_MUSL_RCRT1)
  message(FATAL_ERROR
    "The default build links Quindare statically against musl, which is not "
    "installed here. Install Debian's musl-tools and musl-dev (tools/deps build "
    "does), or build against the system C library with the glibc preset "
    "(cmake --preset glibc).")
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

set(CMAKE_CXX_LINK_EXECUTABLE
  "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> -static-pie -nostdlib \
${QUINDAREL_MUSL_RCRT1} ${QUINDAREL_MUSL_LIB}/crti.o ${crtbegin} \
<OBJECTS> -o <TARGET> <LINK_LIBRARIES> \
${QUINDAREL_MUSL_LIBC} ${libgcc} ${crtend} ${QUINDAREL_MUSL_LIB}/crtn.o")
