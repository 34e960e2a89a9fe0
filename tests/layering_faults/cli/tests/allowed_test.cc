// Tests may reach the internals.
#include "dataset/sys_int.h"
