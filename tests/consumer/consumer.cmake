# Builds programs against the installed tree the two ways a user does,
# through the CMake package and through pkg-config alone, from C and C++,
# against the shared and the static library, runs them, and checks which
# library each one loads.
#   -DPREFIX= -DLIBDIR= -DSOURCE_DIR=<tests/consumer> -DWORK_DIR=
#   -DGENERATOR= -DC_COMPILER= -DCXX_COMPILER= -DVERSION=
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(libdir ${PREFIX}/${LIBDIR})
set(pcdir ${libdir}/pkgconfig)

# Runs a consumer on a new dataset and checks what it printed.
function(run_consumer program expect_shared)
  dset_run(COMMAND ${program} ${WORK_DIR}/ds.dset ENV LD_LIBRARY_PATH=${libdir}
    OUT out WHAT "${program}")
  if(NOT out MATCHES "ok ${VERSION}")
    message(FATAL_ERROR "${program} printed: ${out}")
  endif()
  dset_expect_shared(${program} ${expect_shared})
endfunction()

# Through the CMake package.
dset_run(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DDSET_EXAMPLES_DIR=${PREFIX}/share/doc/dset/examples
  WHAT "consumer configure")
dset_run(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake WHAT "consumer build")
foreach(lang c cxx)
  run_consumer(${WORK_DIR}/cmake/consumer_${lang}_shared TRUE)
  run_consumer(${WORK_DIR}/cmake/consumer_${lang}_static FALSE)
endforeach()
dset_run(COMMAND ${WORK_DIR}/cmake/minimal ${WORK_DIR}/minimal.dset OUT out WHAT "minimal")
if(NOT out MATCHES "record 1: First starts at 1100 eV\nrecord 2: Second starts at 600 eV\n")
  message(FATAL_ERROR "minimal printed: ${out}")
endif()

# Through pkg-config: nothing but its flags on the compiler's line.
dset_pkg_config(${pcdir} modversion --modversion)
if(NOT modversion STREQUAL VERSION)
  message(FATAL_ERROR "dset.pc gives version ${modversion}, the build ${VERSION}")
endif()
# Shared by default; a static program takes --static, which adds what the
# archive needs beyond itself (the C++ runtime, the XDR library's needs).
dset_pkg_config(${pcdir} shared_flags --cflags --libs)
dset_pkg_config(${pcdir} static_flags --cflags --static --libs)
set(c_command ${C_COMPILER} ${SOURCE_DIR}/main.c)
set(cxx_command ${CXX_COMPILER} -std=c++17 -DPACKAGE_VERSION="${VERSION}" ${SOURCE_DIR}/main.cc)
foreach(lang c cxx)
  dset_run(COMMAND ${${lang}_command} ${shared_flags} -o ${WORK_DIR}/pc_${lang}_shared
    WHAT "${lang} with $(pkg-config --cflags --libs dset)")
  run_consumer(${WORK_DIR}/pc_${lang}_shared TRUE)
  dset_run(COMMAND ${${lang}_command} ${static_flags} -static -o ${WORK_DIR}/pc_${lang}_static
    WHAT "${lang} with $(pkg-config --cflags --static --libs dset) -static")
  run_consumer(${WORK_DIR}/pc_${lang}_static FALSE)
endforeach()
message(STATUS "consumers ok")
