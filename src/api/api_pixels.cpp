#include "vantorell/api.h"
