#pragma once

#include <filesystem>
#include <string>
#include <system_error>

// A file-system error of the DRM scan. what() is the C++ runtime's own text, which each
// runtime words its own way; text() is one wording for every build: the action, the path
// and the error, "cannot open the DRM class directory: /sys/class/drm: Not a directory".
class DrmScanError : public std::filesystem::filesystem_error {
public:
    DrmScanError(const char* action, const std::string& path, int error)
        : std::filesystem::filesystem_error(action, std::filesystem::path(path),
                                            std::error_code(error, std::generic_category())),
          action_(action) {}

    const char* action() const noexcept { return action_; }

private:
    const char* action_;
};
