# The shared library exports exactly the public API: every function that an
# installed header declares (as the C compiler itself lists them), the
# public tables and variables, and nothing of the internals (C++ symbols,
# module-private m_ globals).
#   -DPREFIX= -DLIBDIR= -DWORK_DIR= -DC_COMPILER= -DTIRPC_CFLAGS=<list>
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

file(GLOB headers RELATIVE ${PREFIX}/include ${PREFIX}/include/dset/*.h)
set(source "")
foreach(h IN LISTS headers)
  string(APPEND source "#include <${h}>\n")
endforeach()
file(WRITE ${WORK_DIR}/all_headers.c "${source}")
dset_run(COMMAND ${C_COMPILER} -aux-info ${WORK_DIR}/declarations.txt -fsyntax-only
    -I${PREFIX}/include ${TIRPC_CFLAGS} ${WORK_DIR}/all_headers.c
  WHAT "compiling every installed header as C")
file(STRINGS ${WORK_DIR}/declarations.txt declarations REGEX "/include/dset/[^:]+:[0-9]+:")
set(declared "")
foreach(line IN LISTS declarations)
  if(line MATCHES "([A-Za-z_][A-Za-z0-9_]*) \\(")
    list(APPEND declared ${CMAKE_MATCH_1})
  endif()
endforeach()
list(LENGTH declared n)
if(n LESS 100)
  message(FATAL_ERROR "only ${n} declarations found in the installed headers")
endif()

find_program(NM nm REQUIRED)
file(GLOB library ${PREFIX}/${LIBDIR}/libdset.so.*.*.*)
dset_run(COMMAND ${NM} -D --defined-only --format=posix ${library} OUT listing WHAT "nm -D")
string(REGEX MATCHALL "(^|\n)[A-Za-z_][A-Za-z0-9_@]*" exported "${listing}")
list(TRANSFORM exported STRIP)
list(TRANSFORM exported REPLACE "@.*" "")

# The functions, and the public variables and tables, are all there.
set(missing ${declared} dataset_errno g_typetab)
list(REMOVE_ITEM missing ${exported})
if(missing)
  message(FATAL_ERROR "declared in the headers but not exported: ${missing}")
endif()
# No C++ symbol and no module-private global leaves the library.
set(internal ${exported})
list(FILTER internal INCLUDE REGEX "^_Z|^m_")
if(internal)
  message(FATAL_ERROR "internal symbols exported: ${internal}")
endif()
message(STATUS "libdset.so exports the ${n} declared functions and no internals")
