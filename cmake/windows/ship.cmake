# Makes the shipping folder of a Windows program and checks it:
#   cmake -DEXE=<program.exe> -DDIR=<folder> [-DDLLS=<a.dll;b.dll>] [-DZIP=<file.zip>]
#         -DOBJDUMP=<objdump> -DSYSTEM_DLLS=<list file> -P ship.cmake
# Every PE file in the folder may import only the DLLs of SYSTEM_DLLS and those shipped in the
# folder; anything else (a DLL of the build machine's, a missing runtime) fails here, not on a
# user's machine.
cmake_minimum_required(VERSION 3.25)
foreach(v EXE DIR OBJDUMP SYSTEM_DLLS)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "ship.cmake: ${v} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
file(COPY ${EXE} ${DLLS} DESTINATION ${DIR})

file(STRINGS ${SYSTEM_DLLS} allowed REGEX "^[^#]")
list(TRANSFORM allowed TOLOWER)
file(GLOB shipped RELATIVE ${DIR} ${DIR}/*.dll)
list(TRANSFORM shipped TOLOWER)

file(GLOB pe_files ${DIR}/*.exe ${DIR}/*.dll)
set(bad "")
foreach(pe ${pe_files})
  execute_process(COMMAND ${OBJDUMP} -p ${pe} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ship.cmake: ${OBJDUMP} -p ${pe} failed")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
  get_filename_component(name ${pe} NAME)
  set(names "")
  foreach(line ${imports})
    string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
    list(APPEND names ${dll})
    string(TOLOWER "${dll}" dll)
    if(NOT dll IN_LIST allowed AND NOT dll IN_LIST shipped)
      list(APPEND bad "${name} imports ${dll}")
    endif()
  endforeach()
  list(JOIN names " " shown)
  message(STATUS "${name} imports: ${shown}")
endforeach()
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "ship.cmake: DLLs neither shipped nor part of Windows:\n  ${text}")
endif()

if(DEFINED ZIP)
  get_filename_component(parent ${DIR} DIRECTORY)
  get_filename_component(folder ${DIR} NAME)
  file(REMOVE ${ZIP})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${ZIP} --format=zip ${folder}
                  WORKING_DIRECTORY ${parent} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ship.cmake: could not write ${ZIP}")
  endif()
endif()
