# Installs the freshly built tree into a scratch prefix for the install
# tests, and checks that everything a user is promised is there.
#   -DDSET_BINARY_DIR= -DPREFIX= -DLIBDIR=
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)
file(REMOVE_RECURSE ${PREFIX})
dset_run(COMMAND ${CMAKE_COMMAND} --install ${DSET_BINARY_DIR} --prefix ${PREFIX} WHAT "install")
foreach(f
    include/dset/dset.h include/dset/version.h
    ${LIBDIR}/libdset.a ${LIBDIR}/libdset.so ${LIBDIR}/cmake/dset/dsetConfig.cmake
    ${LIBDIR}/cmake/dset/dsetConfigVersion.cmake ${LIBDIR}/pkgconfig/dset.pc
    bin/recprint share/man/man1/recprint.1
    share/doc/dset/LICENSE share/doc/dset/examples/make_demo.cc
    share/doc/dset/examples/minimal.c)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "installed tree lacks ${f}")
  endif()
endforeach()
file(GLOB sonames ${PREFIX}/${LIBDIR}/libdset.so.*)
if(NOT sonames)
  message(FATAL_ERROR "installed tree lacks the versioned libdset.so")
endif()
