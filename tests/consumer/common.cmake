# Helpers of the install tests' scripts.

# Runs a command; fails the test with its output unless it succeeds.
# Output goes to the variable named by OUT, when given.
function(dset_run)
  cmake_parse_arguments(R "" "OUT;WHAT" "COMMAND;ENV" ${ARGN})
  if(R_ENV)
    set(R_COMMAND ${CMAKE_COMMAND} -E env ${R_ENV} ${R_COMMAND})
  endif()
  execute_process(COMMAND ${R_COMMAND} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${R_WHAT} failed (${rc}):\n${R_COMMAND}\n${out}\n${err}")
  endif()
  if(R_OUT)
    set(${R_OUT} "${out}" PARENT_SCOPE)
  endif()
endfunction()

# Fails unless the ELF file `binary` does (EXPECT TRUE) or does not
# (EXPECT FALSE) load libdset.so by its versioned SONAME.
function(dset_expect_shared binary expect)
  find_program(READELF readelf REQUIRED)
  dset_run(COMMAND ${READELF} -d ${binary} OUT dynamic WHAT "readelf ${binary}")
  if(dynamic MATCHES "NEEDED[^\n]*\\[libdset\\.so\\.[0-9]+\\]")
    set(needs TRUE)
  else()
    set(needs FALSE)
  endif()
  if(NOT needs STREQUAL expect)
    message(FATAL_ERROR "${binary}: loads libdset.so: ${needs}, expected ${expect}")
  endif()
endfunction()

# The pkg-config flags of the dset.pc in `pcdir`, as a list.
function(dset_pkg_config pcdir out)
  find_program(PKG_CONFIG pkg-config REQUIRED)
  dset_run(COMMAND ${PKG_CONFIG} ${ARGN} dset ENV PKG_CONFIG_PATH=${pcdir}
    OUT flags WHAT "pkg-config ${ARGN}")
  string(STRIP "${flags}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()
