#include "dc/zemp_dc.h"
