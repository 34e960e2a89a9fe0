// Keeps the rules: public headers, its own folder's header, a duplicate of
// standard output that redirects nothing.
#include <dset/dataset.h>
#include <unistd.h>
#include "fine.h"
// dup2(fd, STDOUT_FILENO) in a comment is no call.
int Fine() { return dup(STDOUT_FILENO); }
