#pragma once

// orvel_version(), the release as the build names it ("0.1.0"): a function of the C
// interface, which the command's own output uses too.
#include "orvel/orvel.h"
