#include "probe/nvml.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// The slice of the management library's C interface that the probe uses. Declared
// here because no vendor header is needed to call a handful of functions.
using nvml_return_t = int;
constexpr nvml_return_t kNvmlSuccess = 0;
struct nvml_device_st;
using nvml_device_t = nvml_device_st*;
struct nvml_memory_t {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
};
// nvmlPciInfo_t as nvmlDeviceGetPciInfo_v3 fills it.
struct nvml_pci_info_t {
    char bus_id_legacy[16];
    unsigned int domain;
    unsigned int bus;
    unsigned int device;
    unsigned int pci_device_id;
    unsigned int pci_subsystem_id;
    char bus_id[32];
};
// NVML_DEVICE_UUID_V2_BUFFER_SIZE
constexpr unsigned kUuidBytes = 96;

using InitFn = nvml_return_t (*)();
using ShutdownFn = nvml_return_t (*)();
using GetCountFn = nvml_return_t (*)(unsigned int*);
using GetHandleFn = nvml_return_t (*)(unsigned int, nvml_device_t*);
using GetMemoryFn = nvml_return_t (*)(nvml_device_t, nvml_memory_t*);
using GetPciFn = nvml_return_t (*)(nvml_device_t, nvml_pci_info_t*);
using GetUuidFn = nvml_return_t (*)(nvml_device_t, char*, unsigned int);
using GetMinorFn = nvml_return_t (*)(nvml_device_t, unsigned int*);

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

// A text the library wrote into a buffer of `size`, which it ends with a NUL; a
// buffer without one is not taken.
std::optional<std::string> buffer_text(const char* buffer, std::size_t size) {
    const void* end = std::memchr(buffer, '\0', size);
    if (end == nullptr || end == buffer) return std::nullopt;
    return std::string(buffer, static_cast<const char*>(end));
}

// Every device of the library, with its identities when `identities` is set (the
// tier needs the memory alone, and asks for nothing more).
std::vector<NvmlDevice> query_devices(const char* library_name, bool identities) {
    std::vector<NvmlDevice> devices;
    const Library library(dlopen(library_name, RTLD_LAZY));
    if (!library) {
        return devices;
    }
    const auto init = lookup<InitFn>(library.get(), "nvmlInit_v2");
    const auto shutdown = lookup<ShutdownFn>(library.get(), "nvmlShutdown");
    const auto get_count = lookup<GetCountFn>(library.get(), "nvmlDeviceGetCount_v2");
    const auto get_handle = lookup<GetHandleFn>(library.get(), "nvmlDeviceGetHandleByIndex_v2");
    const auto get_memory = lookup<GetMemoryFn>(library.get(), "nvmlDeviceGetMemoryInfo");
    if (!init || !shutdown || !get_count || !get_handle || !get_memory) {
        return devices;
    }
    // Optional: a library without them still gives the memory.
    const auto get_pci = identities ? lookup<GetPciFn>(library.get(), "nvmlDeviceGetPciInfo_v3") : nullptr;
    const auto get_uuid = identities ? lookup<GetUuidFn>(library.get(), "nvmlDeviceGetUUID") : nullptr;
    const auto get_minor = identities ? lookup<GetMinorFn>(library.get(), "nvmlDeviceGetMinorNumber") : nullptr;
    if (init() != kNvmlSuccess) {
        return devices;
    }
    const NvmlSession session(shutdown);

    unsigned int count = 0;
    if (get_count(&count) != kNvmlSuccess) {
        return devices;
    }
    for (unsigned int index = 0; index < count; ++index) {
        NvmlDevice& out = devices.emplace_back();
        nvml_device_t device = nullptr;
        if (get_handle(index, &device) != kNvmlSuccess || device == nullptr) {
            continue;
        }
        nvml_memory_t memory{0, 0, 0};
        if (get_memory(device, &memory) == kNvmlSuccess) {
            out.memory_bytes = memory.total;
            out.memory_used_bytes = memory.used;
        }
        if (get_pci != nullptr) {
            nvml_pci_info_t pci{};
            if (get_pci(device, &pci) == kNvmlSuccess) out.pci_bus_id = buffer_text(pci.bus_id, sizeof pci.bus_id);
        }
        if (get_uuid != nullptr) {
            char uuid[kUuidBytes] = {};
            if (get_uuid(device, uuid, sizeof uuid) == kNvmlSuccess) out.uuid = buffer_text(uuid, sizeof uuid);
        }
        unsigned int minor = 0;
        if (get_minor != nullptr && get_minor(device, &minor) == kNvmlSuccess) out.minor = minor;
    }
    return devices;
}

}  // namespace

std::uint64_t largest_memory(const std::vector<NvmlDevice>& devices) {
    std::uint64_t largest = 0;
    for (const NvmlDevice& device : devices) largest = std::max(largest, device.memory_bytes.value_or(0));
    return largest;
}

std::uint64_t query_nvml_memory(const char* library_name) {
    return largest_memory(query_devices(library_name, false));
}

std::vector<NvmlDevice> query_nvml_devices(const char* library_name) {
    return query_devices(library_name, true);
}
