# For a machine that Debian has no musl for (riscv64), the tool is linked
# statically against glibc's libc.a from Debian's cross C library. That
# library has no start file for a static PIE (rcrt1.o, which relocates the
# program before main), so the result is a plain static executable at a fixed
# address: no interpreter and no library to load, as the musl builds, but its
# code is not moved by address-space randomisation.
#
# As in the musl build, the start files, the C library and libgcc are all that
# the link sees, each by its full path, so that a reference to the C++
# run-time is an undefined symbol, not a quiet libstdc++. glibc marks what
# loads shared libraries at run time even into a static program (its name
# service, iconv, dlopen) with a link warning; here every warning stops the
# link, so the tool never comes to need a loader that it does not have.
if(NOT CMAKE_CROSSCOMPILING OR NOT QUINDAREL_CROSS_PACKAGES)
  message(FATAL_ERROR "QUINDAREL_STATIC_GLIBC is for the cross builds whose machine has no "
    "musl (cmake/linux-riscv64.cmake); the host's static build links musl")
endif()

# A cross compiler looks for these only in its own machine's folders
# (/usr/TRIPLE/lib and its own), never the host's.
foreach(name crt1.o crti.o crtbeginT.o crtend.o crtn.o libc.a libgcc.a libgcc_eh.a)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR
      "This build links Quindare statically against glibc's libc.a for "
      "${CMAKE_SYSTEM_PROCESSOR}, and ${CMAKE_CXX_COMPILER} finds no ${name}. Install "
      "Debian's ${QUINDAREL_CROSS_PACKAGES} (tools/deps cross does).")
  endif()
  string(MAKE_C_IDENTIFIER ${name} id)
  set(glibc_${id} "${path}")
endforeach()

# The tool includes no C++ library header, as in the musl build, where there
# are none; and code for a fixed address need not be position-independent.
add_compile_options(-nostdinc++ -fno-pie)

# glibc's stdio is built to unwind, for thread cancellation, so libc.a needs
# libgcc_eh as well as libgcc, and both need libc.a back: the three are one
# group.
set(CMAKE_CXX_LINK_EXECUTABLE
  "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> -static -nostdlib \
-Wl,--fatal-warnings ${glibc_crt1_o} ${glibc_crti_o} ${glibc_crtbeginT_o} \
<OBJECTS> -o <TARGET> <LINK_LIBRARIES> \
-Wl,--start-group ${glibc_libc_a} ${glibc_libgcc_a} ${glibc_libgcc_eh_a} -Wl,--end-group \
${glibc_crtend_o} ${glibc_crtn_o}")
