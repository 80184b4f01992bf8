#include "report/version.hpp"

// The build defines it from the project's version.
const char* orvel_version() { return ORVEL_VERSION; }
