# Installed programs and modules find libdset.so in whatever prefix they are
# installed into: their RUNPATH names the library directory relative to
# their own place ($ORIGIN), so a tree installed into $HOME/.local or
# /opt/dset (or moved afterwards) needs no LD_LIBRARY_PATH. The build tree
# keeps CMake's own absolute build RUNPATH.
#
# Under the prefix /usr the library lies on the loader's own path and
# Debian's rules ask for no RUNPATH, so none is set there (the packages).

# dset_relative_runpath(<target> <install dir>): <install dir> is where the
# target is installed, relative to the prefix (or absolute).
function(dset_relative_runpath target install_dir)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    return()
  endif()
  if(IS_ABSOLUTE "${install_dir}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    # Fixed places: the path between them does not move with the prefix.
    set(runpath "${CMAKE_INSTALL_FULL_LIBDIR}")
  else()
    file(RELATIVE_PATH to_libdir "/prefix/${install_dir}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
    string(REGEX REPLACE "/$" "" to_libdir "${to_libdir}")
    if(to_libdir STREQUAL "")
      set(runpath "$ORIGIN")
    else()
      set(runpath "$ORIGIN/${to_libdir}")
    endif()
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${runpath}")
endfunction()
