#pragma once

// The shared object hides everything except the documented native entry points,
// which carry this mark.
#define ORVEL_API __attribute__((visibility("default")))
