// Drives the management library's stand-in (nvml_stub.c) from a C++ test.
//
//   orvel_test::NvmlStubEnv stub("totals=4294967296,8589934592;memory_fail=1");
//   query_nvml_memory(ORVEL_NVML_STUB_FULL);
//   stub.calls();   // {"load", "init", "count", "handle 0", "memory 0", ...}
//
// The constructor sets ORVEL_NVML_STUB to the given settings and ORVEL_NVML_STUB_LOG
// to a fresh, empty file; the destructor removes the file and restores both variables.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvel_test {

class NvmlStubEnv {
public:
    explicit NvmlStubEnv(const std::string& settings)
        : saved_settings_(get("ORVEL_NVML_STUB")), saved_log_(get("ORVEL_NVML_STUB_LOG")) {
        char pattern[] = "/tmp/orvel-nvml-log-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        close(fd);
        log_ = pattern;
        setenv("ORVEL_NVML_STUB", settings.c_str(), 1);
        setenv("ORVEL_NVML_STUB_LOG", log_.c_str(), 1);
    }
    ~NvmlStubEnv() {
        restore("ORVEL_NVML_STUB", saved_settings_);
        restore("ORVEL_NVML_STUB_LOG", saved_log_);
        unlink(log_.c_str());
    }
    NvmlStubEnv(const NvmlStubEnv&) = delete;
    NvmlStubEnv& operator=(const NvmlStubEnv&) = delete;

    // The logged calls so far, one entry per line.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    static std::optional<std::string> get(const char* name) {
        const char* value = getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }

    std::optional<std::string> saved_settings_;
    std::optional<std::string> saved_log_;
    std::string log_;
};

}  // namespace orvel_test
