#include "probe/nvml.hpp"

#include <dlfcn.h>

#include <memory>

namespace {

// The slice of the management library's C interface that the probe uses. Declared
// here because no vendor header is needed to call five functions.
using nvml_return_t = int;
constexpr nvml_return_t kNvmlSuccess = 0;
struct nvml_device_st;
using nvml_device_t = nvml_device_st*;
struct nvml_memory_t {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
};

using InitFn = nvml_return_t (*)();
using ShutdownFn = nvml_return_t (*)();
using GetCountFn = nvml_return_t (*)(unsigned int*);
using GetHandleFn = nvml_return_t (*)(unsigned int, nvml_device_t*);
using GetMemoryFn = nvml_return_t (*)(nvml_device_t, nvml_memory_t*);

struct LibraryCloser {
    void operator()(void* handle) const { dlclose(handle); }
};
using Library = std::unique_ptr<void, LibraryCloser>;

// Calls nvmlShutdown once nvmlInit_v2 has succeeded, on every way out.
class NvmlSession {
public:
    explicit NvmlSession(ShutdownFn shutdown) : shutdown_(shutdown) {}
    ~NvmlSession() { shutdown_(); }
    NvmlSession(const NvmlSession&) = delete;
    NvmlSession& operator=(const NvmlSession&) = delete;

private:
    ShutdownFn shutdown_;
};

template <typename Fn>
Fn lookup(void* library, const char* name) {
    return reinterpret_cast<Fn>(dlsym(library, name));
}

}  // namespace

std::uint64_t query_nvml_memory(const char* library_name) {
    const Library library(dlopen(library_name, RTLD_LAZY));
    if (!library) {
        return 0;
    }
    const auto init = lookup<InitFn>(library.get(), "nvmlInit_v2");
    const auto shutdown = lookup<ShutdownFn>(library.get(), "nvmlShutdown");
    const auto get_count = lookup<GetCountFn>(library.get(), "nvmlDeviceGetCount_v2");
    const auto get_handle = lookup<GetHandleFn>(library.get(), "nvmlDeviceGetHandleByIndex_v2");
    const auto get_memory = lookup<GetMemoryFn>(library.get(), "nvmlDeviceGetMemoryInfo");
    if (!init || !shutdown || !get_count || !get_handle || !get_memory) {
        return 0;
    }
    if (init() != kNvmlSuccess) {
        return 0;
    }
    const NvmlSession session(shutdown);

    unsigned int count = 0;
    if (get_count(&count) != kNvmlSuccess || count == 0) {
        return 0;
    }
    std::uint64_t largest = 0;
    for (unsigned int index = 0; index < count; ++index) {
        nvml_device_t device = nullptr;
        if (get_handle(index, &device) != kNvmlSuccess || device == nullptr) {
            continue;
        }
        nvml_memory_t memory{0, 0, 0};
        if (get_memory(device, &memory) != kNvmlSuccess) {
            continue;
        }
        if (memory.total > largest) {
            largest = memory.total;
        }
    }
    return largest;
}
