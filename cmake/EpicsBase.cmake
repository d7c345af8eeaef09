# Finds the EPICS Base to build against and defines epicsCom (libCom and its headers) and
# epicsIoc (the IOC database libraries as well). The Base: one given to cmake
# (-DEPICS_BASE=..., or set in the cache by hand) stays the build folder's until another is
# given; else EPICS_BASE from the environment whenever it is set, also in a build folder
# configured before for another Base; else the build folder's; else the Base that
# scripts/epics-base.sh built into the user's cache. A build folder configured again for
# another Base looks its libraries up again. EPICS_HOST_ARCH defaults to what the Base's own
# EpicsHostArch script says.
# SPDX-License-Identifier: MIT
if(EPICS_BASE AND NOT "${EPICS_BASE}" STREQUAL "${TEVRA_BASE_FOUND}")
  set(TEVRA_BASE_GIVEN ${EPICS_BASE} CACHE INTERNAL "The EPICS_BASE given to cmake")
endif()
if(EPICS_BASE AND "${EPICS_BASE}" STREQUAL "${TEVRA_BASE_GIVEN}")
  if(DEFINED ENV{EPICS_BASE} AND NOT "$ENV{EPICS_BASE}" STREQUAL "${EPICS_BASE}")
    message(WARNING "EPICS_BASE: ${EPICS_BASE}, as given to cmake, not $ENV{EPICS_BASE} of the "
      "environment (-DEPICS_BASE=$ENV{EPICS_BASE} builds against that)")
  endif()
elseif(DEFINED ENV{EPICS_BASE})
  set(EPICS_BASE $ENV{EPICS_BASE})
endif()
if(NOT EPICS_BASE)
  if(DEFINED ENV{XDG_CACHE_HOME})
    set(cacheBase $ENV{XDG_CACHE_HOME}/tevraComm/base-7.0.3.1)
  else()
    set(cacheBase $ENV{HOME}/.cache/tevraComm/base-7.0.3.1)
  endif()
  if(NOT EXISTS ${cacheBase}/.tevraComm-built)
    message(FATAL_ERROR "No EPICS Base: set EPICS_BASE, or run scripts/epics-base.sh to build "
      "7.0.3.1 into ${cacheBase}")
  endif()
  set(EPICS_BASE ${cacheBase})
endif()
set(EPICS_BASE ${EPICS_BASE} CACHE PATH "The EPICS Base to build against" FORCE)

if(NOT EPICS_HOST_ARCH AND DEFINED ENV{EPICS_HOST_ARCH})
  set(EPICS_HOST_ARCH $ENV{EPICS_HOST_ARCH})
endif()
if(NOT EPICS_HOST_ARCH)
  find_program(PERL perl REQUIRED)
  foreach(script startup/EpicsHostArch.pl startup/EpicsHostArch lib/perl/EpicsHostArch.pl)
    if(EXISTS ${EPICS_BASE}/${script})
      execute_process(COMMAND ${PERL} ${EPICS_BASE}/${script} OUTPUT_VARIABLE EPICS_HOST_ARCH
        OUTPUT_STRIP_TRAILING_WHITESPACE)
      break()
    endif()
  endforeach()
endif()
set(EPICS_HOST_ARCH ${EPICS_HOST_ARCH} CACHE STRING "EPICS architecture of the build" FORCE)

# A 32-bit x86 build: the Base's linux-x86 libraries, compiled and linked -m32.
if(EPICS_HOST_ARCH STREQUAL "linux-x86" AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  message(FATAL_ERROR "linux-x86 needs a 32-bit toolchain: -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32")
endif()

set(EPICS_LIB_DIR ${EPICS_BASE}/lib/${EPICS_HOST_ARCH})
file(STRINGS ${EPICS_BASE}/include/epicsVersion.h versionLine REGEX "define EPICS_VERSION_STRING")
string(REGEX MATCH "[0-9][0-9.]*[0-9]" EPICS_BASE_VERSION "${versionLine}")
message(STATUS "EPICS Base ${EPICS_BASE_VERSION} (${EPICS_HOST_ARCH}): ${EPICS_BASE}")

# A Base installs the compiler header of the compiler it was built with; a clang build (the
# fuzz target) takes clang's from the Base's own source tree.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  find_path(EPICS_COMPILER_INCLUDE compilerSpecific.h NO_CACHE NO_DEFAULT_PATH PATHS
    ${EPICS_BASE}/include/compiler/clang ${EPICS_BASE}/modules/libcom/src/osi/compiler/clang
    ${EPICS_BASE}/src/libCom/osi/compiler/clang REQUIRED)
else()
  set(EPICS_COMPILER_INCLUDE ${EPICS_BASE}/include/compiler/gcc)
endif()

# The IOC libraries, in link order: 3.15 merged 3.14's into dbRecStd and dbCore.
if(EPICS_BASE_VERSION VERSION_LESS 3.15)
  set(iocLibs recIoc softDevIoc miscIoc rsrvIoc dbtoolsIoc asIoc dbIoc registryIoc dbStaticIoc)
else()
  set(iocLibs dbRecStd dbCore)
endif()
foreach(lib Com ca ${iocLibs})
  if(NOT "${TEVRA_BASE_FOUND}" STREQUAL "${EPICS_BASE}")
    unset(EPICS_LIB_${lib} CACHE)
  endif()
  find_library(EPICS_LIB_${lib} ${lib} PATHS ${EPICS_LIB_DIR} NO_DEFAULT_PATH REQUIRED)
endforeach()

set(TEVRA_BASE_FOUND ${EPICS_BASE} CACHE INTERNAL "The Base whose libraries EPICS_LIB_* name")

add_library(epicsCom INTERFACE)
target_include_directories(epicsCom SYSTEM INTERFACE ${EPICS_BASE}/include
  ${EPICS_BASE}/include/os/Linux ${EPICS_COMPILER_INCLUDE})
target_link_libraries(epicsCom INTERFACE ${EPICS_LIB_Com})

add_library(epicsIoc INTERFACE)
foreach(lib ${iocLibs} ca)
  target_link_libraries(epicsIoc INTERFACE ${EPICS_LIB_${lib}})
endforeach()
target_link_libraries(epicsIoc INTERFACE epicsCom)

# Programs and libraries find the Base's libraries where it keeps them, built or installed.
list(APPEND CMAKE_BUILD_RPATH ${EPICS_LIB_DIR})
list(APPEND CMAKE_INSTALL_RPATH ${EPICS_LIB_DIR})
