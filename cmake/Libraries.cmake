# tevra_library_forms(lib): a library in both forms EPICS make builds and installs. The shared
# library's file name and soname carry the module's version from configure/CONFIG_TEVRACOMM_VERSION
# (libX.so.1.2.0, libX.so linking to it), as EPICS make's SHRLIB_VERSION names them; a static twin
# libX.a is built from the same sources with the same settings, for IOCs built with
# STATIC_BUILD=YES. Both are installed in lib/<arch>.
# SPDX-License-Identifier: MIT
function(tevra_library_forms lib)
  set_target_properties(${lib} PROPERTIES VERSION ${TEVRACOMM_VERSION_FULL}
    SOVERSION ${TEVRACOMM_VERSION_FULL})
  get_target_property(sources ${lib} SOURCES)
  add_library(${lib}Static STATIC ${sources})
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_LIBRARIES
                   C_VISIBILITY_PRESET CXX_VISIBILITY_PRESET VISIBILITY_INLINES_HIDDEN)
    get_target_property(value ${lib} ${property})
    if(value)
      set_property(TARGET ${lib}Static PROPERTY ${property} ${value})
    endif()
  endforeach()
  set_target_properties(${lib}Static PROPERTIES OUTPUT_NAME ${lib})
  install(TARGETS ${lib} ${lib}Static LIBRARY DESTINATION ${TEVRA_LIB_DIR}
    ARCHIVE DESTINATION ${TEVRA_LIB_DIR})
endfunction()
