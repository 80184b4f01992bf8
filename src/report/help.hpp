#pragma once

// What `orvel --help` prints, in both commands: one fixed text, the same bytes at any
// terminal width. A new option adds its line here.
const char* orvel_help();
