# The layers above the library see only its public API.
#
#   cmake -DSOURCE_DIR=<tree> [-DREADELF=<readelf> -DNM=<nm>
#         -DBINARIES=<file;file...>] -P layering.cmake
#
# Fails, naming every file and line, when
#  - a source of cli/, dump/, python/src/, bench/ or examples/ (tests left out)
#    includes a private header of the library: a path under dataset/,
#    util/, fields/, objects/ or xdr/, a name reaching up with "../", or the
#    bare name of a header of those folders that is not beside it;
#  - a source of those layers or of the library redirects a standard
#    descriptor of its own process (dup2 onto 0, 1 or 2, freopen of stdin,
#    stdout or stderr): messages are collected through the message
#    function, children get their output through the spawn;
#  - one of BINARIES (the commands and the Python module) does not name
#    libdset.so in its NEEDED entries, or carries the library's code
#    itself (it defines open_dataset), so that a reach into the internals
#    would have linked.
cmake_minimum_required(VERSION 3.20)

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "layering.cmake: SOURCE_DIR is required")
endif()

set(library_modules dataset util fields objects xdr)
set(upper_layers cli dump python/src bench examples)
set(faults)

# The library's private headers, by bare name.
set(private_names)
foreach(mod IN LISTS library_modules)
  file(GLOB headers ${SOURCE_DIR}/${mod}/*.h)
  foreach(h IN LISTS headers)
    get_filename_component(name ${h} NAME)
    list(APPEND private_names ${name})
  endforeach()
endforeach()

function(layer_sources out)
  set(files)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found ${SOURCE_DIR}/${dir}/*.cc ${SOURCE_DIR}/${dir}/*.c
      ${SOURCE_DIR}/${dir}/*.h)
    foreach(f IN LISTS found)
      file(RELATIVE_PATH rel ${SOURCE_DIR} ${f})
      if(NOT rel MATCHES "(^|/)tests/" AND NOT rel MATCHES "_test\\.cc$")
        list(APPEND files ${f})
      endif()
    endforeach()
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

string(JOIN "|" module_alternatives ${library_modules})
layer_sources(upper_files ${upper_layers})
foreach(src IN LISTS upper_files)
  file(RELATIVE_PATH rel ${SOURCE_DIR} ${src})
  get_filename_component(src_dir ${src} DIRECTORY)
  file(STRINGS ${src} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*" "\\1" header "${line}")
    get_filename_component(header_name "${header}" NAME)
    if(header MATCHES "^(${module_alternatives})/" OR header MATCHES "(^|/)\\.\\./")
      list(APPEND faults "${rel}: includes the library's private header ${header}")
    elseif(header STREQUAL header_name AND header_name IN_LIST private_names
           AND NOT EXISTS ${src_dir}/${header_name} AND line MATCHES "\"")
      list(APPEND faults "${rel}: includes ${header}, a private header of the library")
    endif()
  endforeach()
endforeach()

layer_sources(all_files ${upper_layers} ${library_modules})
foreach(src IN LISTS all_files)
  file(RELATIVE_PATH rel ${SOURCE_DIR} ${src})
  file(STRINGS ${src} calls REGEX "(dup2|dup3|freopen)[ \t]*\\(")
  foreach(line IN LISTS calls)
    string(STRIP "${line}" code)
    if(code MATCHES "^//")
      continue()
    endif()
    if(code MATCHES "dup[23][ \t]*\\([^,]*,[ \t]*(STD(IN|OUT|ERR)_FILENO|[012])[ \t]*[,)]"
       OR code MATCHES "freopen[ \t]*\\(.*(stdin|stdout|stderr)[ \t]*\\)")
      string(REGEX MATCH "(dup[23]|freopen)[ \t]*\\([^;]*\\)" call "${code}")
      list(APPEND faults "${rel}: redirects a standard descriptor: ${call}")
    endif()
  endforeach()
endforeach()

foreach(binary IN LISTS BINARIES)
  if(NOT EXISTS ${binary})
    list(APPEND faults "${binary}: not built")
    continue()
  endif()
  execute_process(COMMAND ${READELF} -d ${binary} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "NEEDED[^\n]*\\[libdset\\.so\\.")
    list(APPEND faults "${binary}: not linked against libdset.so")
  endif()
  execute_process(COMMAND ${NM} --defined-only ${binary} OUTPUT_VARIABLE defined RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND defined MATCHES "[ \t]T[ \t]open_dataset\n")
    list(APPEND faults "${binary}: carries the library's own code (the static library)")
  endif()
endforeach()

if(faults)
  list(LENGTH faults n)
  string(JOIN "\n  " text ${faults})
  message(FATAL_ERROR "${n} layering fault(s):\n  ${text}")
endif()
list(LENGTH upper_files n_upper)
list(LENGTH BINARIES n_binaries)
message(STATUS "layering: ${n_upper} sources above the library, ${n_binaries} binaries: public API only")
