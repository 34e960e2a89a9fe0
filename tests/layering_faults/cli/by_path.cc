#include "dataset/sys_int.h"
