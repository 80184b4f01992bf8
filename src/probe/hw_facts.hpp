#pragma once

// The record lives with the installed headers: the library hands it out as it is.
#include "orvel/types.hpp"
