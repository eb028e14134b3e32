// The full C API's exports other than the pixel functions. Each export is a
// firewall: no exception leaves it, every failure becomes a result code, and
// the reason is kept for vantorell_last_error().
#include "vantorell/api.h"
