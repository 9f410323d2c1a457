if(NOT QUINDAREL_STATIC AND NOT CMAKE_CROSSCOMPILING)
  # The unit tests need GoogleTest and the C++ run-time, which the static
  # builds have neither of; they test the same sources here.
  find_package(GTest REQUIRED)

  add_executable(driver_test
    unit/driver_test.cpp
    unit/fake_platform.cpp
    $<TARGET_OBJECTS:quindarel_driver>)
  target_link_libraries(driver_test PRIVATE quindarel_posix_text GTest::gtest_main)
  add_test(NAME driver COMMAND driver_test)

  add_executable(layer_test unit/layer_test.cpp unit/fake_kernel.cpp unit/scripted_pages.cpp
    ${PROJECT_SOURCE_DIR}/source/posix/console.cpp
    ${PROJECT_SOURCE_DIR}/source/posix/files.cpp
    ${PROJECT_SOURCE_DIR}/source/posix/access.cpp
    ${PROJECT_SOURCE_DIR}/source/posix/look.cpp
    ${PROJECT_SOURCE_DIR}/source/posix/volume.cpp
    ${PROJECT_SOURCE_DIR}/source/posix/static_memory.cpp
    ${PROJECT_SOURCE_DIR}/source/posix/btrfs.cpp
    ${PROJECT_SOURCE_DIR}/source/posix/f2fs.cpp)
  target_include_directories(layer_test PRIVATE ${PROJECT_SOURCE_DIR}/source/posix)
  target_link_libraries(layer_test PRIVATE quindarel_posix_text GTest::gtest_main)
  add_test(NAME layer COMMAND layer_test)
  # A search loop that never ends would otherwise hang the run.
  set_tests_properties(layer PROPERTIES TIMEOUT 120)
  add_test(NAME layer_leaves_nothing
    COMMAND ${QUINDAREL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/unit/layer_leaves_nothing.py
            $<TARGET_FILE:layer_test>)
endif()

if(NOT CMAKE_CROSSCOMPILING)
  # tools/test-all's summary of a run, on CTest logs written for the purpose.
  add_test(NAME summary
    COMMAND ${QUINDAREL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/unit/summary_test.py)
endif()

# The POSIX layer's files, read as they are: none calls another that calls
# it back, however far round.
add_test(NAME layer_rooms
  COMMAND ${QUINDAREL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/unit/layer_rooms_test.py)

# A build for another machine runs under its emulator (qemu-user), which the
# scripts take word by word.
set(emulator)
if(CMAKE_CROSSCOMPILING)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(FATAL_ERROR "The tests of a build for ${CMAKE_SYSTEM_PROCESSOR} run under "
      "qemu-user, which is not installed here (Debian's qemu-user; tools/deps cross)")
  endif()
  list(TRANSFORM CMAKE_CROSSCOMPILING_EMULATOR PREPEND "--emulator=" OUTPUT_VARIABLE emulator)
endif()

# Runs in every build, under the emulator where there is one.
add_executable(extent_items_test unit/extent_items_test.cpp unit/scripted_pages.cpp
  ${PROJECT_SOURCE_DIR}/source/posix/btrfs.cpp ${PROJECT_SOURCE_DIR}/source/posix/volume.cpp)
target_include_directories(extent_items_test PRIVATE ${PROJECT_SOURCE_DIR}/source/posix)
# Its items are laid out by the kernel's own header. A musl build sees
# musl's headers alone (-nostdinc), and those carry none of the kernel's; it
# gets the kernel's folders for its machine, as installed (the host's, or a
# cross compiler's), through links in a folder of its own, so that no other
# C library's header comes in beside them.
if(QUINDAREL_MUSL)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
    OUTPUT_VARIABLE kernel_machine OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(kernel_include ${CMAKE_CURRENT_BINARY_DIR}/kernel-include)
  file(MAKE_DIRECTORY ${kernel_include})
  foreach(folder_and_header linux:btrfs_tree.h asm:types.h asm-generic:int-ll64.h)
    string(REPLACE ":" ";" folder_and_header ${folder_and_header})
    list(GET folder_and_header 0 folder)
    list(GET folder_and_header 1 header)
    string(MAKE_C_IDENTIFIER "QUINDAREL_KERNEL_${folder}" found)
    find_path(${found} NAMES ${folder}/${header}
      PATHS /usr/${kernel_machine}/include /usr/include/${kernel_machine} /usr/include
      NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(NOT ${found})
      message(FATAL_ERROR "extent_items_test builds its items from the kernel's headers for "
        "${kernel_machine}, and ${folder}/${header} is not installed here: install Debian's "
        "linux-libc-dev (for a cross build, the cross compiler's own, which "
        "g++-${kernel_machine} brings)")
    endif()
    file(CREATE_LINK ${${found}}/${folder} ${kernel_include}/${folder} SYMBOLIC)
  endforeach()
  target_include_directories(extent_items_test SYSTEM PRIVATE ${kernel_include})
endif()
target_link_libraries(extent_items_test PRIVATE quindarel_platform quindarel_rules)
add_test(NAME extent_items COMMAND extent_items_test)
# Over 2^20 extents a table that piles them into few slots takes hours.
set_tests_properties(extent_items PROPERTIES TIMEOUT 120)

set(sanitized)
if(QUINDAREL_SANITIZE)
  set(sanitized --sanitized)
endif()
# The static build run natively has its system calls counted, and runs
# every case again under an address space capped at 4 MiB. A dynamic build's
# loader alone needs more than that, and qemu-user more again.
set(static_native)
if(QUINDAREL_MUSL AND NOT CMAKE_CROSSCOMPILING)
  set(static_native --system-calls)
endif()
add_test(NAME end_to_end
  COMMAND ${QUINDAREL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/end_to_end/end_to_end.py
          --tool $<TARGET_FILE:Quindare> ${emulator} ${sanitized} ${static_native})
if(static_native)
  # tools/kernels itself, once, in the build its lane runs: the line it
  # makes of a guest's run, its cases against those marked as asking the
  # kernel, and guests on Debian 11's kernel and on stand-ins.
  add_test(NAME kernels
    COMMAND ${QUINDAREL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/unit/kernels_test.py)
  add_test(NAME end_to_end_in_4_mib
    COMMAND ${QUINDAREL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/end_to_end/end_to_end.py
            --tool $<TARGET_FILE:Quindare> --address-space 4194304)
endif()

# The same run by a user other than root, where the tests run as root: a
# case that reaches for what only root may reach fails it (a few seconds).
add_test(NAME end_to_end_as_a_user
  COMMAND ${QUINDAREL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/end_to_end/as_a_user.py
          --tool $<TARGET_FILE:Quindare> ${emulator} ${sanitized} ${static_native})
set_tests_properties(end_to_end_as_a_user PROPERTIES SKIP_RETURN_CODE 77)
# A whole run's ceiling, for a hang that its waits, which end on no
# progress (end_to_end/progress.py), cannot see: well inside CI's limit of
# 90 minutes, and far above a working run, even a slow one (42 s for the
# default preset alone here).
set_tests_properties(end_to_end end_to_end_as_a_user PROPERTIES TIMEOUT 1800)
if(static_native)
  set_tests_properties(end_to_end_in_4_mib PROPERTIES TIMEOUT 1800)
endif()

# A run whose cases fail ends in failure, as ctest sees it: a tool that
# prints nothing and ends in 1 fails every report. A run that ended in 0
# whatever its cases did would pass every other test here.
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME end_to_end_fails_as_its_cases_do
    COMMAND ${QUINDAREL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/end_to_end/end_to_end.py
            --tool /bin/false Report.test_sizes)
  set_tests_properties(end_to_end_fails_as_its_cases_do PROPERTIES WILL_FAIL TRUE)
endif()

# tools/unsigned-rpm on an RSA-signed RPM and beside an rpmsign whose
# --delsign leaves the signature: a second, on a package built here.
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME unsigned_rpm
    COMMAND ${QUINDAREL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/unsigned_rpm.py)
  set_tests_properties(unsigned_rpm PROPERTIES SKIP_RETURN_CODE 77)
endif()

# The file-system table of doc/file-systems.md, measured and compared with
# what it says: each file system mounted here as root, the tool run natively
# on each, and the manual's find example run on the tmpfs row's files.
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME file_systems
    COMMAND ${QUINDAREL_PYTHON} ${PROJECT_SOURCE_DIR}/tools/file-systems
            --check ${PROJECT_SOURCE_DIR}/doc/file-systems.md
            --find-example ${PROJECT_SOURCE_DIR}/doc/Quindare.1 -- $<TARGET_FILE:Quindare>)
  set_tests_properties(file_systems PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
  # The table's checker, on small tables of its own: needs no root.
  add_test(NAME file_systems_checker
    COMMAND ${QUINDAREL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/unit/file_systems_checker_test.py)
endif()

add_test(NAME parallel_pipe
  COMMAND ${QUINDAREL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/end_to_end/parallel_pipe.py
          --tool $<TARGET_FILE:Quindare> ${emulator})

if(QUINDAREL_STATIC)
  # Without a start file for a static PIE, glibc's static build sits at a
  # fixed address.
  set(static --static)
  set(library musl)
  if(QUINDAREL_STATIC_GLIBC)
    set(static --static-exec)
    set(library static_glibc)
  endif()
  add_test(NAME linkage
    COMMAND ${QUINDAREL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/linkage.py ${static}
            --machine ${CMAKE_SYSTEM_PROCESSOR} $<TARGET_FILE:Quindare>)

  # A C++ run-time call must stop the static link, not quietly bring in the
  # host's libraries. The probes are built on demand, in this build's own
  # tree, so no other build may run beside them.
  add_executable(cxx_runtime_probe EXCLUDE_FROM_ALL packaging/uses_cxx_runtime.cpp)
  add_test(NAME ${library}_refuses_cxx_runtime
    COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target cxx_runtime_probe)
  set_tests_properties(${library}_refuses_cxx_runtime PROPERTIES
    PASS_REGULAR_EXPRESSION "undefined reference to `operator new"
    RESOURCE_LOCK build_tree)

  if(QUINDAREL_STATIC_GLIBC)
    # What needs the dynamic loader at run time must stop the link too: ld
    # only warns of it, and the link must fail on the warning.
    add_executable(name_service_probe EXCLUDE_FROM_ALL packaging/uses_name_service.cpp)
    add_test(NAME static_glibc_refuses_dynamic_loading
      COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target name_service_probe)
    set_tests_properties(static_glibc_refuses_dynamic_loading PROPERTIES
      PASS_REGULAR_EXPRESSION
        "Using 'getpwnam' in statically linked applications requires at runtime.*ld returned 1 exit status"
      RESOURCE_LOCK build_tree)
  endif()

  set(options "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}|-DQUINDAREL_MUSL=${QUINDAREL_MUSL}")
  string(APPEND options "|-DQUINDAREL_STATIC_GLIBC=${QUINDAREL_STATIC_GLIBC}")
  if(CMAKE_TOOLCHAIN_FILE)
    string(APPEND options "|-DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}")
  endif()
  quindarel_add_reproducible_test(reproducible "${options}")
elseif(NOT QUINDAREL_SANITIZE)
  # The sanitizers' run-times are libraries of their own.
  # On 64-bit Arm the stack protector's guard lives in glibc's loader.
  set(needs --needs libc.so.6)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    list(APPEND needs --needs ld-linux-aarch64.so.1)
  endif()
  if(QUINDAREL_DPKG_BUILDFLAGS AND CMAKE_GENERATOR STREQUAL "Ninja")
    # A build for a distribution's package: every flag that dpkg-buildflags
    # gives, under the options the build documents, is on the tool's
    # compile and link lines, unless the packager gave their own, and the
    # binary binds every symbol at start and has its read-only relocations.
    set(options hardening=+all)
    if(DEFINED QUINDAREL_PACKAGER_OPTIONS)
      set(options "${QUINDAREL_PACKAGER_OPTIONS}")
    endif()
    list(APPEND needs --dpkg-buildflags ${QUINDAREL_DPKG_BUILDFLAGS} --options "${options}"
      --source ${PROJECT_SOURCE_DIR} --ninja ${CMAKE_MAKE_PROGRAM} --build ${PROJECT_BINARY_DIR})
    if(QUINDAREL_DEBIAN_ARCH)
      list(APPEND needs --host-arch ${QUINDAREL_DEBIAN_ARCH})
    endif()
    foreach(given IN LISTS QUINDAREL_PACKAGER_FLAGS)
      list(APPEND needs --packager-gave ${given})
    endforeach()
  endif()
  add_test(NAME linkage
    COMMAND ${QUINDAREL_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/linkage.py ${needs}
            --machine ${CMAKE_SYSTEM_PROCESSOR} $<TARGET_FILE:Quindare>)
endif()

if(QUINDAREL_LINT)
  include(lint/lint.cmake)
endif()

if(QUINDAREL_FUZZ)
  include(fuzz/fuzz.cmake)
endif()
