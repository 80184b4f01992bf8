/* The library of bench/start.c's floor: one C function and nothing else. */
const char *start_floor_version(void);

const char *start_floor_version(void) { return "0"; }
