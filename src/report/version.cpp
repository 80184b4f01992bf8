#include "report/version.hpp"

extern "C" const char* orvel_version(void) { return ORVEL_VERSION; }
