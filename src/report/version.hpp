#pragma once

// The release, as the build names it ("0.1.0").
const char* orvel_version();
