# Installs the freshly built library into a scratch prefix, then builds and
# runs a consumer project against it with find_package(dset), and checks the
# pkg-config file.
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

execute_process(COMMAND ${CMAKE_COMMAND} --install ${DSET_BINARY_DIR} --prefix ${prefix}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()
foreach(f include/dset/dset.h lib/cmake/dset/dsetConfig.cmake bin/recprint share/man/man1/recprint.1)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "installed tree lacks ${f}")
  endif()
endforeach()
file(GLOB pcfiles ${prefix}/lib*/pkgconfig/dset.pc ${prefix}/lib/*/pkgconfig/dset.pc)
if(NOT pcfiles)
  message(FATAL_ERROR "installed tree lacks dset.pc")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${WORK_DIR}/build
    -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer configure failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "consumer build failed")
endif()
execute_process(COMMAND ${WORK_DIR}/build/consumer ${WORK_DIR}/consumer.dset
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "consumer ok")
  message(FATAL_ERROR "consumer run failed: ${out} ${err}")
endif()

# pkg-config: the flags must name the installed include directory and library.
list(GET pcfiles 0 pcfile)
get_filename_component(pcdir ${pcfile} DIRECTORY)
find_program(PKG_CONFIG pkg-config REQUIRED)
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir}
    ${PKG_CONFIG} --cflags --libs dset
  RESULT_VARIABLE rc OUTPUT_VARIABLE flags)
if(NOT rc EQUAL 0 OR NOT flags MATCHES "-ldset" OR NOT flags MATCHES "${pcdir}/../../include")
  message(FATAL_ERROR "pkg-config gives wrong flags: ${flags}")
endif()
# The same program built with nothing but the compiler and pkg-config.
separate_arguments(flag_list UNIX_COMMAND "${flags}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir}
    ${PKG_CONFIG} --static --libs dset
  OUTPUT_VARIABLE static_libs OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(static_list UNIX_COMMAND "${static_libs}")
find_program(CC_PROGRAM cc REQUIRED)
execute_process(COMMAND ${CC_PROGRAM} ${CONSUMER_SOURCE_DIR}/main.c ${flag_list} ${static_list}
    -o ${WORK_DIR}/consumer_pc
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config build failed: ${err}")
endif()
execute_process(COMMAND ${WORK_DIR}/consumer_pc ${WORK_DIR}/consumer_pc.dset
  RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "consumer ok")
  message(FATAL_ERROR "pkg-config consumer run failed: ${out}")
endif()
message(STATUS "consumer ok")
