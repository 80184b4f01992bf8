#include "probe/access/device_node.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "probe/file_text.hpp"

bool node_usable(const std::string& path, dev_t wanted, const AccessSources& sources) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode) && info.st_rdev == wanted &&
           sources.access_at(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
}
