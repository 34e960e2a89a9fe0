// The version of the library that a program runs with, against the
// DSET_VERSION_* macros it was compiled with.
#include <dset/version.h>

extern "C" const char *dset_version(void) { return DSET_VERSION_STRING; }
