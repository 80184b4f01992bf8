#pragma once

#include "classify/trace.hpp"
#include "probe/hw_facts.hpp"

// classify_orvel's result for `facts` with the steps that produced it, from the same
// rule code. Throws only std::bad_alloc.
Explanation explain_orvel(const HwFacts& facts);
