# epics_ioc_dbd(name DBDS file...): what EPICS make does for an IOC program's "name_DBD" list.
# Expands the listed .dbd files (found in <build>/dbd, then the Base's dbd/) into
# <build>/dbd/name.dbd with the Base's dbdExpand.pl (dbExpand on 3.14), and generates
# name_registerRecordDeviceDriver.cpp from it with the Base's registerRecordDeviceDriver.pl;
# sets name_RRDD_SOURCE to that file.
# SPDX-License-Identifier: MIT
find_program(PERL perl REQUIRED)

# The Base's build tools live under its host architecture's bin/; a cross build has them there.
function(epics_base_tool var name)
  file(GLOB candidates ${EPICS_BASE}/bin/${EPICS_HOST_ARCH}/${name} ${EPICS_BASE}/bin/*/${name})
  if(candidates)
    list(GET candidates 0 tool)
  endif()
  set(${var} ${tool} PARENT_SCOPE)
endfunction()

epics_base_tool(EPICS_DBD_EXPAND dbdExpand.pl)
epics_base_tool(EPICS_RRDD registerRecordDeviceDriver.pl)
if(EPICS_DBD_EXPAND)
  set(EPICS_DBD_EXPAND ${PERL} ${EPICS_DBD_EXPAND})
else()
  epics_base_tool(EPICS_DBD_EXPAND dbExpand)  # 3.14: a compiled tool of the same options
endif()
if(NOT EPICS_DBD_EXPAND OR NOT EPICS_RRDD)
  message(FATAL_ERROR "No dbdExpand.pl or registerRecordDeviceDriver.pl in ${EPICS_BASE}/bin")
endif()

function(epics_ioc_dbd name)
  cmake_parse_arguments(D "" "" "DBDS" ${ARGN})
  set(dbdDir ${PROJECT_BINARY_DIR}/dbd)
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${name}Include.dbd)
  set(content "")
  set(depends "")
  foreach(dbd IN LISTS D_DBDS)
    string(APPEND content "include \"${dbd}\"\n")
    if(EXISTS ${EPICS_BASE}/dbd/${dbd})
      list(APPEND depends ${EPICS_BASE}/dbd/${dbd})
    else()
      list(APPEND depends ${dbdDir}/${dbd})
    endif()
  endforeach()
  file(CONFIGURE OUTPUT ${include} CONTENT "${content}")

  set(expanded ${dbdDir}/${name}.dbd)
  add_custom_command(OUTPUT ${expanded}
    COMMAND ${EPICS_DBD_EXPAND} -I${dbdDir} -I${EPICS_BASE}/dbd -o ${expanded} ${include}
    DEPENDS ${include} ${depends} VERBATIM)

  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}_registerRecordDeviceDriver.cpp)
  if(EPICS_BASE_VERSION VERSION_LESS 3.15)
    # 3.14's script writes to its standard output.
    set(generate sh -c "exec \"$0\" \"$@\" >${source}" ${PERL} ${EPICS_RRDD})
  else()
    set(generate ${PERL} ${EPICS_RRDD} -o ${source})
  endif()
  add_custom_command(OUTPUT ${source}
    COMMAND ${generate} ${expanded} ${name}_registerRecordDeviceDriver
    DEPENDS ${expanded} VERBATIM)
  set(${name}_RRDD_SOURCE ${source} PARENT_SCOPE)
endfunction()
