/* A C program that starts and ends, built twice: alone, and linked with liborvel
   (ORVEL_LINKED), which it calls once so that the loader maps it. The difference of the
   two whole processes is what loading the library costs a program. */
#ifdef ORVEL_LINKED
#include <orvel/orvel.h>
#endif

int main(void) {
#ifdef ORVEL_LINKED
    return orvel_version()[0] == '\0';
#else
    return 0;
#endif
}
