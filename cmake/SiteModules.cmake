# The host framework's and the driver's headers (target tevraInterfaces): the include/ of the
# site's module where one is named (-DKESTLINKORA=, -DSIS8300DRV= or the same environment
# variables), else the stand-ins of interfaces/ (the lists of its Makefile), which are then also
# installed; the module's own header there (TEVRA_OWN_INC) always is. TEVRA_SITE_CFLAGS: the site's include flags, for the pkg-config file.
# TEVRACOMM_STANDIN_HOST: build the stand-in host, by default only when no host module is named.
# SPDX-License-Identifier: MIT
set(KESTLINKORA "$ENV{KESTLINKORA}" CACHE PATH "The site's host framework module (drvKestLinkora)")
set(SIS8300DRV "$ENV{SIS8300DRV}" CACHE PATH "The site's SIS8300 driver package (sis8300_defs.h)")
if(KESTLINKORA)
  set(standinHostDefault OFF)
else()
  set(standinHostDefault ON)
endif()
option(TEVRACOMM_STANDIN_HOST "Build the stand-in host framework (host/: libkestHost, kestIoc)"
  ${standinHostDefault})

add_library(tevraInterfaces INTERFACE)
set(TEVRA_SITE_CFLAGS "")
set(standinDir ${PROJECT_BINARY_DIR}/interfaces)
foreach(pair KESTLINKORA:HOST SIS8300DRV:DRIVER)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 site)
  list(GET pair 1 list)
  tevra_make_list(headers ${PROJECT_SOURCE_DIR}/interfaces/Makefile TEVRA_${list}_INC)
  foreach(header IN LISTS headers)
    if(${site} AND NOT EXISTS ${${site}}/include/${header})
      message(FATAL_ERROR "${site}=${${site}} has no include/${header}")
    elseif(NOT ${site})
      configure_file(${PROJECT_SOURCE_DIR}/interfaces/${header} ${standinDir}/${header} COPYONLY)
      install(FILES ${PROJECT_SOURCE_DIR}/interfaces/${header} DESTINATION include)
    endif()
  endforeach()
  if(${site})
    target_include_directories(tevraInterfaces INTERFACE ${${site}}/include)
    string(APPEND TEVRA_SITE_CFLAGS " -I${${site}}/include")
    message(STATUS "${site}: ${${site}}")
  endif()
endforeach()
tevra_make_list(ownHeaders ${PROJECT_SOURCE_DIR}/interfaces/Makefile TEVRA_OWN_INC)
foreach(header IN LISTS ownHeaders)
  configure_file(${PROJECT_SOURCE_DIR}/interfaces/${header} ${standinDir}/${header} COPYONLY)
  install(FILES ${PROJECT_SOURCE_DIR}/interfaces/${header} DESTINATION include)
endforeach()
target_include_directories(tevraInterfaces INTERFACE
  $<BUILD_INTERFACE:${standinDir}> $<INSTALL_INTERFACE:include>)
# Read by EPICS make in an application that names the install: refuses the site's host
# framework when the install carries the stand-ins.
install(FILES ${PROJECT_SOURCE_DIR}/interfaces/CONFIG_TEVRACOMM_HOST DESTINATION cfg)
