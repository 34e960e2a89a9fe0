# An installed tree in a prefix that is not on the loader's path works
# without LD_LIBRARY_PATH: a C program built with pkg-config and an rpath
# from `pkg-config --variable=libdir dset` (the way the README shows) writes
# a dataset, the installed recprint and dset read it, and the installed
# Python package imports from the prefix and reads it too. The installed
# commands and module carry a RUNPATH relative to their own place that
# leads to the prefix's library directory. A program built without the
# rpath fails to start: the prefix is truly off the loader's path.
#   -DPREFIX= -DLIBDIR= -DWORK_DIR= -DC_COMPILER=
#   [-DPYTHON= -DPYTHON_DIR=<package dir under the prefix>] [-DWITH_DSET=ON]
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(libdir ${PREFIX}/${LIBDIR})
set(example ${PREFIX}/share/doc/dset/examples/minimal.c)
set(dataset ${WORK_DIR}/two.dset)
# The loader's own search only: no LD_LIBRARY_PATH from the caller.
set(clean_env --unset=LD_LIBRARY_PATH)

dset_pkg_config(${libdir}/pkgconfig flags --cflags --libs)
dset_pkg_config(${libdir}/pkgconfig pc_libdir --variable=libdir)
file(REAL_PATH ${pc_libdir} pc_libdir)
file(REAL_PATH ${libdir} real_libdir)
if(NOT pc_libdir STREQUAL real_libdir)
  message(FATAL_ERROR "pkg-config --variable=libdir gives ${pc_libdir}, the library is in ${real_libdir}")
endif()

# Without the rpath the loader does not find the library.
dset_run(COMMAND ${C_COMPILER} ${example} ${flags} -o ${WORK_DIR}/minimal_plain
  WHAT "cc minimal.c $(pkg-config --cflags --libs dset)")
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${clean_env} ${WORK_DIR}/minimal_plain ${dataset}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT err MATCHES "libdset\\.so\\.[0-9]+: cannot open shared object file")
  message(FATAL_ERROR "a program without the rpath should not find libdset in ${libdir} "
    "(status ${rc}):\n${out}${err}")
endif()

# With it, it does.
dset_run(COMMAND ${C_COMPILER} ${example} ${flags} -Wl,-rpath,${pc_libdir} -o ${WORK_DIR}/minimal
  WHAT "cc minimal.c $(pkg-config --cflags --libs dset) -Wl,-rpath,$(pkg-config --variable=libdir dset)")
dset_run(COMMAND ${WORK_DIR}/minimal ${dataset} ENV ${clean_env} OUT out WHAT "minimal")
if(NOT out MATCHES "record 1: First starts at 1100 eV\nrecord 2: Second starts at 600 eV\n")
  message(FATAL_ERROR "minimal printed: ${out}")
endif()
dset_expect_shared(${WORK_DIR}/minimal TRUE)

# The RUNPATH of an installed program or module: relative to its own
# directory, and leading to the library directory.
function(expect_relative_runpath binary)
  dset_run(COMMAND ${READELF} -d ${binary} OUT dynamic WHAT "readelf ${binary}")
  if(NOT dynamic MATCHES "\\(RUNPATH\\)[^\n]*\\[([^]\n]*)\\]")
    message(FATAL_ERROR "${binary} has no RUNPATH:\n${dynamic}")
  endif()
  set(runpath "${CMAKE_MATCH_1}")
  if(NOT runpath MATCHES "^\\$ORIGIN(/|$)")
    message(FATAL_ERROR "${binary}: RUNPATH '${runpath}' is not relative to \$ORIGIN")
  endif()
  get_filename_component(origin ${binary} DIRECTORY)
  string(REPLACE "$ORIGIN" "${origin}" resolved "${runpath}")
  file(REAL_PATH ${resolved} resolved)
  if(NOT resolved STREQUAL real_libdir)
    message(FATAL_ERROR "${binary}: RUNPATH '${runpath}' leads to ${resolved}, not ${real_libdir}")
  endif()
endfunction()
find_program(READELF readelf REQUIRED)

expect_relative_runpath(${PREFIX}/bin/recprint)
dset_run(COMMAND ${PREFIX}/bin/recprint ${dataset} ALL ENV ${clean_env} OUT dump
  WHAT "the installed recprint")
if(NOT dump MATCHES "Object name += First/1" OR NOT dump MATCHES "Object name += Second/2")
  message(FATAL_ERROR "the installed recprint printed:\n${dump}")
endif()

if(WITH_DSET)
  expect_relative_runpath(${PREFIX}/bin/dset)
  dset_run(COMMAND ${PREFIX}/bin/dset check ${dataset} ENV ${clean_env} WHAT "the installed dset check")
  dset_run(COMMAND ${PREFIX}/bin/dset ls ${dataset} ENV ${clean_env} OUT listing
    WHAT "the installed dset ls")
  if(NOT listing MATCHES "First" OR NOT listing MATCHES "Second")
    message(FATAL_ERROR "the installed dset ls printed:\n${listing}")
  endif()
endif()

if(PYTHON)
  set(package ${PREFIX}/${PYTHON_DIR})
  file(GLOB module ${package}/dset/_dset*.so)
  if(NOT module)
    message(FATAL_ERROR "no extension module in ${package}/dset")
  endif()
  expect_relative_runpath(${module})
  dset_run(COMMAND ${PYTHON} -c
      "import dset, sys\nwith dset.open(sys.argv[1]) as ds:\n  print(dset.__file__)\n  print(len(ds))"
      ${dataset}
    ENV ${clean_env} PYTHONPATH=${package} PYTHONDONTWRITEBYTECODE=1 OUT out
    WHAT "import dset from ${package}")
  if(NOT out MATCHES "^${package}/dset/__init__\\.py\n2\n$")
    message(FATAL_ERROR "the installed package printed:\n${out}")
  endif()
endif()
message(STATUS "the prefix ${PREFIX} works without LD_LIBRARY_PATH")
