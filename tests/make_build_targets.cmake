# `make build` builds everything a user runs and no test: the library, both
# commands, the Python module and the examples, and its install step puts
# the man pages beside them; `make install` installs that tree into PREFIX
# under DESTDIR. Configures the `build` preset in a scratch directory and
# asks the build tool and the generated install scripts what would be
# built and installed, without building.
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

# The Makefile's targets: the preset, its packages, the install's prefix and
# DESTDIR.
run_or_fail("make -n build" ${MAKE} -n -C ${SOURCE_DIR} build PREFIX=/opt/dset-check)
if(NOT output MATCHES "cmake --preset build [^\n]*-DCMAKE_INSTALL_PREFIX=\"?/opt/dset-check" OR
   NOT output MATCHES "cmake --build build/build ")
  message(FATAL_ERROR "make build no longer builds the build preset for PREFIX:\n${output}")
endif()
if(NOT output MATCHES "deps.sh run tools python\n" OR output MATCHES "deps.sh [^\n]*test")
  message(FATAL_ERROR "make build should ask for the run, tools and python packages only:\n${output}")
endif()
run_or_fail("make -n install" ${MAKE} -n -C ${SOURCE_DIR} install PREFIX=/opt/dset-check
  DESTDIR=/tmp/dset-stage)
if(NOT output MATCHES "DESTDIR=\"/tmp/dset-stage\" cmake --install build/build --prefix \"/opt/dset-check\"")
  message(FATAL_ERROR "make install does not install build/build into PREFIX under DESTDIR:\n${output}")
endif()

run_or_fail("configure the build preset"
  ${CMAKE_COMMAND} -S ${SOURCE_DIR} --preset build -B ${WORK_DIR})
run_or_fail("list the targets" ${NINJA} -C ${WORK_DIR} -t targets all)
set(targets "${output}")
string(REGEX MATCHALL "[^\n]*(_test|gtest|gmock)[: ][^\n]*" tests "${targets}")
if(tests)
  message(FATAL_ERROR "the build configuration has test targets:\n${tests}")
endif()
foreach(wanted "recprint" "cli/dset" "python/dset/_dset[^\n]*\\.so" "make_demo" "libdset\\.so")
  if(NOT targets MATCHES "(^|\n)${wanted}:")
    message(FATAL_ERROR "make build would not build '${wanted}':\n${targets}")
  endif()
endforeach()
file(GLOB_RECURSE ctest_files ${WORK_DIR}/CTestTestfile.cmake)
if(ctest_files)
  message(FATAL_ERROR "the build configuration registers tests: ${ctest_files}")
endif()

# What its install puts in place, from the generated install scripts.
file(GLOB_RECURSE install_scripts ${WORK_DIR}/cmake_install.cmake)
set(installs "")
foreach(script IN LISTS install_scripts)
  file(READ ${script} text)
  string(APPEND installs "${text}")
endforeach()
foreach(wanted "doc/recprint\\.1" "doc/dset\\.1" "/recprint\"" "/cli/dset\"" "/_dset[^\"]*\\.so\""
    "dset\\.bash-completion" "/dset\\.pc\"")
  if(NOT installs MATCHES "${wanted}")
    message(FATAL_ERROR "make install would not install '${wanted}'")
  endif()
endforeach()
message(STATUS "make build builds the library, both commands, the module and the examples, no test")
