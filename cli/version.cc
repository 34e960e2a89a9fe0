// The version the command reports.
#include "tool.h"

#ifndef DSET_TOOL_VERSION
#define DSET_TOOL_VERSION "unknown"
#endif

namespace dset::tool {

const char *Version() { return DSET_TOOL_VERSION; }

}  // namespace dset::tool
