#pragma once

// The tiers live with the installed headers: the library hands them out as they are.
#include "orvel/types.hpp"
