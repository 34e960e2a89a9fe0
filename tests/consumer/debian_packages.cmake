# The Debian packages as a user gets them: CPack builds them from this build
# tree, dpkg-deb shows their declared dependencies and contents, `dpkg -x`
# unpacks them into a scratch root, and the installed minimal example is
# built there through pkg-config and the CMake package; the packaged
# recprint then dumps what it wrote.
#   -DDSET_BINARY_DIR= -DLIBDIR= -DSOURCE_DIR=<tests/consumer> -DWORK_DIR=
#   -DGENERATOR= -DC_COMPILER= -DCXX_COMPILER= -DVERSION=
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
find_program(CPACK cpack HINTS ${CMAKE_COMMAND}/.. REQUIRED)
find_program(DPKG_DEB dpkg-deb REQUIRED)
find_program(DPKG dpkg REQUIRED)

dset_run(COMMAND ${CPACK} -G DEB --config ${DSET_BINARY_DIR}/CPackConfig.cmake
    -B ${WORK_DIR}/debs WHAT "cpack")
file(GLOB runtime_deb ${WORK_DIR}/debs/dset_${VERSION}_*.deb)
file(GLOB dev_deb ${WORK_DIR}/debs/libdset-dev_${VERSION}_*.deb)
if(NOT runtime_deb OR NOT dev_deb)
  file(GLOB debs ${WORK_DIR}/debs/*.deb)
  message(FATAL_ERROR "expected dset and libdset-dev packages of ${VERSION}, got: ${debs}")
endif()

# Declared dependencies: the runtime's from its binaries, the development
# package's on the runtime of the same version and the XDR headers.
function(expect_field deb field pattern)
  dset_run(COMMAND ${DPKG_DEB} -f ${deb} ${field} OUT value WHAT "dpkg-deb -f")
  if(NOT value MATCHES "${pattern}")
    message(FATAL_ERROR "${deb}: ${field} is '${value}', expected ${pattern}")
  endif()
endfunction()
expect_field(${runtime_deb} Depends "libc6 .*libtirpc3")
expect_field(${dev_deb} Depends "dset \\(= ${VERSION}\\)")
expect_field(${dev_deb} Depends "libtirpc-dev")

# Contents: each file in the package it belongs to, and only there.
function(expect_contents deb present absent)
  dset_run(COMMAND ${DPKG_DEB} -c ${deb} OUT listing WHAT "dpkg-deb -c")
  foreach(path IN LISTS present)
    if(NOT listing MATCHES "\\./usr/${path}")
      message(FATAL_ERROR "${deb} lacks /usr/${path}:\n${listing}")
    endif()
  endforeach()
  foreach(path IN LISTS absent)
    if(listing MATCHES "\\./usr/${path}")
      message(FATAL_ERROR "${deb} should not hold /usr/${path}:\n${listing}")
    endif()
  endforeach()
endfunction()
set(runtime_files "${LIBDIR}/libdset\\.so\\.[0-9]+ " "bin/recprint" "share/man/man1/recprint\\.1")
set(dev_files "include/dset/dset\\.h" "include/dset/version\\.h" "${LIBDIR}/libdset\\.a"
  "${LIBDIR}/libdset\\.so " "${LIBDIR}/pkgconfig/dset\\.pc" "${LIBDIR}/cmake/dset/dsetConfig\\.cmake"
  "share/doc/dset/examples/minimal\\.c" "share/doc/dset/examples/make_demo\\.cc")
expect_contents(${runtime_deb} "${runtime_files}" "${dev_files}")
expect_contents(${dev_deb} "${dev_files}" "${runtime_files}")

set(root ${WORK_DIR}/root)
foreach(deb ${runtime_deb} ${dev_deb})
  dset_run(COMMAND ${DPKG} -x ${deb} ${root} WHAT "dpkg -x ${deb}")
endforeach()
set(libdir ${root}/usr/${LIBDIR})
set(example ${root}/usr/share/doc/dset/examples/minimal.c)

function(run_minimal program)
  dset_run(COMMAND ${program} ${WORK_DIR}/two.dset ENV LD_LIBRARY_PATH=${libdir}
    OUT out WHAT "${program}")
  if(NOT out MATCHES "record 2: Second starts at 600 eV")
    message(FATAL_ERROR "${program} printed: ${out}")
  endif()
  dset_expect_shared(${program} TRUE)
endfunction()

# pkg-config: the .pc file finds its prefix from where it lies.
dset_pkg_config(${libdir}/pkgconfig flags --cflags --libs)
dset_run(COMMAND ${C_COMPILER} ${example} ${flags} -o ${WORK_DIR}/minimal_pc
  WHAT "cc minimal.c $(pkg-config --cflags --libs dset)")
run_minimal(${WORK_DIR}/minimal_pc)

# The CMake package of the unpacked root.
dset_run(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${root}/usr -DCMAKE_C_COMPILER=${C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DDSET_EXAMPLES_DIR=${root}/usr/share/doc/dset/examples
  WHAT "configure against the packages")
dset_run(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake --target minimal
  WHAT "build minimal against the packages")
run_minimal(${WORK_DIR}/cmake/minimal)

# The packaged recprint reads what the example wrote.
dset_run(COMMAND ${root}/usr/bin/recprint ${WORK_DIR}/two.dset ALL OUT dump WHAT "recprint")
if(NOT dump MATCHES "Object name += First/1" OR NOT dump MATCHES "Object name += Second/2")
  message(FATAL_ERROR "the packaged recprint printed:\n${dump}")
endif()
message(STATUS "packages ok")
