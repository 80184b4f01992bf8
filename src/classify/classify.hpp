#pragma once

#include <string>

#include "classify/orvel.hpp"
#include "probe/export.hpp"
#include "probe/hw_facts.hpp"

// The tier of a facts record and the reason, for any field values. Pure; throws
// only std::bad_alloc.
ORVEL_API Classification classify_orvel(const HwFacts& facts);

// "Mini", "User", "Developer", "Workstation" or "Rig"; "Unknown" for any other code.
// Static text, never null.
ORVEL_API const char* orvel_name(Orvel tier);

// One probe of this machine (fill_hw_facts_platform), returned as it is.
ORVEL_API HwFacts detect_hw_facts();

// One probe of this machine, classified.
ORVEL_API Classification detect_orvel();

// The tier word of detect_orvel().
ORVEL_API std::string detect_orvel_word();
