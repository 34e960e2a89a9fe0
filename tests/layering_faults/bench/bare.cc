#include "sys_int.h"
