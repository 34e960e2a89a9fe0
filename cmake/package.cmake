# Debian packages with CPack (`make package`, or `cpack -G DEB` in a build
# tree): one package per install component.
#   dset         runtime: libdset.so.<major>, the commands, their man pages
#   libdset-dev  development: headers, libdset.a, the libdset.so link, the
#                CMake package, dset.pc, the examples
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dset)
set(CPACK_PACKAGE_VENDOR "the dset authors")
set(CPACK_PACKAGE_CONTACT "the dset authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Dataset record store for a surface-analysis instrument's .dset files")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# The shared library's and the commands' dependencies come from the
# binaries themselves (dpkg-shlibdeps), and the runtime package declares
# the library it provides, so that programs built against it depend on it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME dset)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "the dset library (shared) and the recprint command\nReads, writes and dumps .dset dataset files.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libdset-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "headers, static library, CMake and pkg-config files of the dset library")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
# The public headers include <rpc/xdr.h>; dset.pc requires libtirpc.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libtirpc-dev, pkg-config | pkgconf")

include(CPack)
