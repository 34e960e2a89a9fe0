# The layering check fails on a tree that breaks its rules, naming each
# fault, and passes what keeps them (tests/layering_faults).
# A unit test's binary, linked with the static library, stands for a command
# that reaches into the internals.
#   cmake -DCHECK=<layering.cmake> -DFIXTURE=<tree> -DREADELF=... -DNM=...
#         -DSTATIC_BINARY=<program linked with libdset.a> -P layering_selftest.cmake
execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${FIXTURE} -DREADELF=${READELF}
    -DNM=${NM} -DBINARIES=${STATIC_BINARY} -P ${CHECK}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(text "${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "the check passed a tree that breaks its rules:\n${text}")
endif()
set(expected
  "cli/by_path.cc: includes the library's private header dataset/sys_int.h"
  "python/src/up.cc: includes the library's private header ../../dataset/sys_int.h"
  "bench/bare.cc: includes sys_int.h, a private header of the library"
  "dump/redirect.cc: redirects a standard descriptor: dup2(fd, STDOUT_FILENO)"
  "dump/redirect.cc: redirects a standard descriptor: freopen(\"/dev/null\", \"w\", stderr)"
  "${STATIC_BINARY}: not linked against libdset.so"
  "${STATIC_BINARY}: carries the library's own code"
  "7 layering fault")
foreach(line IN LISTS expected)
  string(FIND "${text}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the check did not say \"${line}\":\n${text}")
  endif()
endforeach()
foreach(kept fine.cc fine.h allowed_test.cc)
  string(FIND "${text}" "${kept}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the check blamed ${kept}, which keeps the rules:\n${text}")
  endif()
endforeach()
