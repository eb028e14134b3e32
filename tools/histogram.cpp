#include "histogram.hpp"
