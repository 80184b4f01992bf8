#ifndef ORVEL_VERSION_H
#define ORVEL_VERSION_H

/* The release of liborvel this header belongs to (the build writes it). */
#define ORVEL_VERSION_MAJOR 0
#define ORVEL_VERSION_MINOR 1
#define ORVEL_VERSION_PATCH 0
#define ORVEL_VERSION_NUMBER (ORVEL_VERSION_MAJOR * 10000 + ORVEL_VERSION_MINOR * 100 + ORVEL_VERSION_PATCH)

#endif
