/* A C program that starts and ends, built four times: alone; linked with a library of
   one C function (START_FLOOR_LIBRARY), what loading any shared library costs; linked
   with libzstd (ZSTD_LINKED), a C library of a like kind as a yardstick; and linked with
   liborvel (ORVEL_LINKED). Each calls its library once, so that the loader maps it. The
   differences of the whole processes are what loading the library costs a program. */
#if defined(ORVEL_LINKED)
#include <orvel/orvel.h>
#define LIBRARY_VERSION orvel_version
#elif defined(ZSTD_LINKED)
#include <zstd.h>
#define LIBRARY_VERSION ZSTD_versionString
#elif defined(START_FLOOR_LIBRARY)
const char *start_floor_version(void);
#define LIBRARY_VERSION start_floor_version
#endif

int main(void) {
#ifdef LIBRARY_VERSION
    return LIBRARY_VERSION()[0] == '\0';
#else
    return 0;
#endif
}
