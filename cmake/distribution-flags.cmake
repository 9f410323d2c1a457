# The distribution's own hardening flags for the builds that become its
# packages, as dpkg-buildflags gives them for the machine the build is for:
# each Debian release keeps its own set (Debian 13 adds stack clash and
# control-flow protection, which Debian 12's dpkg does not know), so none is
# copied here. The glibc presets include this file through
# CMAKE_PROJECT_TOP_LEVEL_INCLUDES: CMake reads it after the toolchain file
# and before it enables C++, so what it sets is where CMAKE_CXX_FLAGS and
# CMAKE_EXE_LINKER_FLAGS start, as CXXFLAGS and LDFLAGS from the environment
# would be.
#
# A packager's own flags win: CXXFLAGS or LDFLAGS in the environment (as
# debhelper and rpmbuild set them), or CMAKE_CXX_FLAGS or
# CMAKE_EXE_LINKER_FLAGS given to CMake, are taken as they are, and so is
# DEB_BUILD_MAINT_OPTIONS. Without dpkg-buildflags (a distribution other than
# Debian's family) the flags are the environment's alone.
find_program(QUINDAREL_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT QUINDAREL_DPKG_BUILDFLAGS)
  message(STATUS "No dpkg-buildflags here: the compiler and linker flags are "
    "CXXFLAGS's and LDFLAGS's alone")
  return()
endif()

# Debian's default leaves out binding every symbol at start-up; the tool
# resolves a handful, so the GOT can be read-only from the first
# instruction at no cost that a run can measure.
set(options "$ENV{DEB_BUILD_MAINT_OPTIONS}")
if(NOT DEFINED ENV{DEB_BUILD_MAINT_OPTIONS})
  set(options hardening=+all)
endif()
# The machine the build is for, when it is not this one; and the source
# folder as the current one, so that the file-prefix map dpkg-buildflags adds
# takes the source's path out of the objects, wherever the tree lies.
set(host)
if(QUINDAREL_DEBIAN_ARCH)
  set(host DEB_HOST_ARCH=${QUINDAREL_DEBIAN_ARCH})
endif()
function(quindarel_dpkg_buildflags variable flag)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=${options} ${host}
            ${QUINDAREL_DPKG_BUILDFLAGS} --get ${flag}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${flag} failed (${status})")
  endif()
  set(${variable} "${value}" PARENT_SCOPE)
endfunction()

# What the packager gave at the first configure, when the flags are chosen,
# for the linkage test: it checks that the rest is dpkg-buildflags's, whole.
if(NOT DEFINED QUINDAREL_PACKAGER_FLAGS)
  set(given)
  if(DEFINED ENV{CXXFLAGS} OR DEFINED CMAKE_CXX_FLAGS)
    list(APPEND given CXXFLAGS)
  endif()
  if(DEFINED ENV{LDFLAGS} OR DEFINED CMAKE_EXE_LINKER_FLAGS)
    list(APPEND given LDFLAGS)
  endif()
  set(QUINDAREL_PACKAGER_FLAGS "${given}" CACHE INTERNAL
    "The flags that the packager gave, not dpkg-buildflags")
  if(DEFINED ENV{DEB_BUILD_MAINT_OPTIONS})
    set(QUINDAREL_PACKAGER_OPTIONS "$ENV{DEB_BUILD_MAINT_OPTIONS}" CACHE INTERNAL
      "DEB_BUILD_MAINT_OPTIONS as the packager gave it")
  endif()
endif()

# CMake passes no CPPFLAGS to the compiler: _FORTIFY_SOURCE goes with the
# compiler's flags.
if(NOT DEFINED ENV{CXXFLAGS} AND NOT DEFINED CMAKE_CXX_FLAGS)
  quindarel_dpkg_buildflags(cppflags CPPFLAGS)
  quindarel_dpkg_buildflags(cxxflags CXXFLAGS)
  string(APPEND CMAKE_CXX_FLAGS_INIT " ${cppflags} ${cxxflags}")
  message(STATUS "C++ flags from dpkg-buildflags: ${cppflags} ${cxxflags}")
endif()
if(NOT DEFINED ENV{LDFLAGS} AND NOT DEFINED CMAKE_EXE_LINKER_FLAGS)
  quindarel_dpkg_buildflags(ldflags LDFLAGS)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " ${ldflags}")
  message(STATUS "Linker flags from dpkg-buildflags: ${ldflags}")
endif()
