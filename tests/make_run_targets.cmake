# `make run` on a fresh tree builds the library, recprint and make_demo and
# nothing else: no test binary, no tool, no Python module. Configures the
# `run` preset in a scratch directory and asks the build tool what the
# Makefile's targets would build, without building it.
#   -DSOURCE_DIR= -DWORK_DIR= -DMAKE= -DNINJA=
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK_DIR})

function(run_or_fail what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed:\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

# The Makefile's run target: the preset and the targets it builds.
run_or_fail("make -n run" ${MAKE} -n -C ${SOURCE_DIR} run)
if(NOT output MATCHES "cmake --preset run" OR
   NOT output MATCHES "cmake --build build/run [^\n]*--target recprint make_demo")
  message(FATAL_ERROR "make run no longer builds the run preset's recprint and make_demo:\n${output}")
endif()
if(output MATCHES "deps.sh [^\n]*(test|tools|python|fuzz|bench)")
  message(FATAL_ERROR "make run asks for more than the run packages:\n${output}")
endif()

run_or_fail("configure the run preset"
  ${CMAKE_COMMAND} -S ${SOURCE_DIR} --preset run -B ${WORK_DIR})
run_or_fail("list the targets" ${NINJA} -C ${WORK_DIR} -t targets all)
string(REGEX MATCHALL "[^\n]*_test[: ][^\n]*" tests "${output}")
if(tests)
  message(FATAL_ERROR "the run configuration has test targets:\n${tests}")
endif()
run_or_fail("list the commands" ${NINJA} -C ${WORK_DIR} -t commands recprint make_demo)
# Paths relative to the trees, so that where the checkout lies (a folder
# named cli or python) does not look like a tool being built.
string(REPLACE "${WORK_DIR}/" "" commands "${output}")
string(REPLACE "${SOURCE_DIR}/" "" commands "${commands}")
foreach(unwanted gtest _test\\. cli/ python/ fuzz/ bench/)
  if(commands MATCHES "${unwanted}")
    message(FATAL_ERROR "make run would build '${unwanted}':\n${commands}")
  endif()
endforeach()
foreach(wanted recprint\\.cc make_demo\\.cc libdset)
  if(NOT commands MATCHES "${wanted}")
    message(FATAL_ERROR "make run would not build '${wanted}':\n${commands}")
  endif()
endforeach()
message(STATUS "make run builds the library, recprint and make_demo only")
