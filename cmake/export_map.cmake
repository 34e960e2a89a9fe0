# Writes the linker version script of libdset.so: the global C symbols that
# the library's objects define and that a public header names. C++ symbols
# (the internals) and C globals no header declares stay local.
#   -DNM= -DOBJECT_LIST=<file, one object per line>
#   -DHEADER_DIRS=<dir|dir> -DVERSION_NODE=<name> -DOUTPUT=<file>
cmake_minimum_required(VERSION 3.20)
file(STRINGS ${OBJECT_LIST} objects)
execute_process(COMMAND ${NM} --defined-only --extern-only --format=posix ${objects}
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on the library's objects")
endif()

# Identifiers of the public headers, comments left out.
string(REPLACE "|" ";" header_dirs "${HEADER_DIRS}")
set(header_text "")
foreach(dir IN LISTS header_dirs)
  file(GLOB headers ${dir}/*.h)
  foreach(h IN LISTS headers)
    file(READ ${h} text)
    string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " text "${text}")
    string(REGEX REPLACE "//[^\n]*" " " text "${text}")
    string(APPEND header_text " ${text}")
  endforeach()
endforeach()
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" words "${header_text}")
list(REMOVE_DUPLICATES words)

string(REPLACE "\n" ";" lines "${listing}")
set(exported "")
foreach(line IN LISTS lines)
  # posix format: "name type value size"; T/D/B/R (and weak/unique) kinds.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*) [TDBRVWGSu] ")
    set(name ${CMAKE_MATCH_1})
    if(NOT name MATCHES "^_Z" AND name IN_LIST words)
      list(APPEND exported ${name})
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES exported)
list(SORT exported)
if(NOT exported)
  message(FATAL_ERROR "no public symbol found in the library's objects")
endif()

set(map "${VERSION_NODE} {\n  global:\n")
foreach(name IN LISTS exported)
  string(APPEND map "    ${name};\n")
endforeach()
string(APPEND map "  local:\n    *;\n};\n")
file(WRITE ${OUTPUT} "${map}")
