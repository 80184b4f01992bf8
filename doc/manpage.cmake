# The manual page orvel(1), from its mdoc source with the version, the options and the
# date filled in: included by doc/CMakeLists.txt, and run alone by the site's build, which
# has no build tree:
#   cmake -DORVEL_VERSION=VERSION -DORVEL_MAN_OUT=FILE -P doc/manpage.cmake
# The date is SOURCE_DATE_EPOCH's when that is set (the packages set it to their
# changelog's), so that a page builds alike every time.
if(NOT DEFINED ORVEL_MAN_OPTIONS)
    include("${CMAKE_CURRENT_LIST_DIR}/../cmake/OrvelOptions.cmake")
    orvel_options("${CMAKE_CURRENT_LIST_DIR}/options.txt" "${ORVEL_MAN_OUT}.help.inc" ORVEL_MAN_OPTIONS)
    file(REMOVE "${ORVEL_MAN_OUT}.help.inc")
endif()
string(TIMESTAMP ORVEL_DATE_MONTH "%B" UTC)
string(TIMESTAMP ORVEL_DATE_DAY "%d" UTC)
string(TIMESTAMP ORVEL_DATE_YEAR "%Y" UTC)
math(EXPR ORVEL_DATE_DAY "${ORVEL_DATE_DAY}")  # mdoc writes "May 4", not "May 04"
set(ORVEL_DATE "${ORVEL_DATE_MONTH} ${ORVEL_DATE_DAY}, ${ORVEL_DATE_YEAR}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/orvel.1.in" "${ORVEL_MAN_OUT}" @ONLY)
