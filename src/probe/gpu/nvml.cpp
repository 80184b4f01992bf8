#include "probe/gpu/nvml.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// The slice of the management library's C interface that the probe uses. Declared
// here because no vendor header is needed to call a handful of functions.
using nvml_return_t = int;
constexpr nvml_return_t kNvmlSuccess = 0;
// NVML_ERROR_NOT_FOUND: a MIG slot that holds no device.
constexpr nvml_return_t kNvmlNotFound = 6;
// NVML_DEVICE_MIG_ENABLE
constexpr unsigned kMigEnabled = 1;
// NVML_DEVICE_NAME_V2_BUFFER_SIZE
constexpr unsigned kNameBytes = 96;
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
// nvmlDeviceAddressingMode_t and its version, NVML_STRUCT_VERSION(DeviceAddressingMode, 1):
// the struct's size with the version in the top byte. Modes NONE 0, HMM 1, ATS 2.
struct nvml_addressing_mode_t {
    unsigned int version;
    unsigned int value;
};
constexpr unsigned kAddressingModeVersion = sizeof(nvml_addressing_mode_t) | (1u << 24);
constexpr unsigned kLastAddressingMode = kNvmlAddressingAts;

using InitFn = nvml_return_t (*)();
using ShutdownFn = nvml_return_t (*)();
using GetCountFn = nvml_return_t (*)(unsigned int*);
using GetHandleFn = nvml_return_t (*)(unsigned int, nvml_device_t*);
using GetMemoryFn = nvml_return_t (*)(nvml_device_t, nvml_memory_t*);
using GetPciFn = nvml_return_t (*)(nvml_device_t, nvml_pci_info_t*);
using GetUuidFn = nvml_return_t (*)(nvml_device_t, char*, unsigned int);
using GetMinorFn = nvml_return_t (*)(nvml_device_t, unsigned int*);
using GetMigModeFn = nvml_return_t (*)(nvml_device_t, unsigned int*, unsigned int*);
using GetMigHandleFn = nvml_return_t (*)(nvml_device_t, unsigned int, nvml_device_t*);
using GetNameFn = nvml_return_t (*)(nvml_device_t, char*, unsigned int);
using GetAddressingFn = nvml_return_t (*)(nvml_device_t, nvml_addressing_mode_t*);
using GetCapabilityFn = nvml_return_t (*)(nvml_device_t, int*, int*);
using GetArchitectureFn = nvml_return_t (*)(nvml_device_t, unsigned int*);
using GetDriverVersionFn = nvml_return_t (*)(char*, unsigned int);
using GetCudaVersionFn = nvml_return_t (*)(int*);
// NVML_SYSTEM_DRIVER_VERSION_BUFFER_SIZE
constexpr unsigned kDriverVersionBytes = 80;

// What a GPU is, each entry point looked up on its own: a library that lacks one still
// answers the others.
struct IdentityCalls {
    GetNameFn name = nullptr;
    GetCapabilityFn capability = nullptr;
    GetArchitectureFn architecture = nullptr;
    std::optional<std::string> driver_version;
    std::optional<std::int32_t> cuda_driver_version;
};

// The MIG entry points, each looked up on its own: an older library lacks them, and still
// gives the cards' memory.
struct MigCalls {
    GetMigModeFn mig_mode = nullptr;
    GetMinorFn max_count = nullptr;  // nvmlDeviceGetMaxMigDeviceCount: same shape
    GetMigHandleFn handle = nullptr;
    GetMinorFn gpu_instance = nullptr;
    GetMinorFn compute_instance = nullptr;
    GetNameFn name = nullptr;
    GetUuidFn uuid = nullptr;
    GetMemoryFn memory = nullptr;
};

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

std::optional<std::uint32_t> id_of(GetMinorFn call, nvml_device_t device) {
    unsigned int value = 0;
    if (call == nullptr || call(device, &value) != kNvmlSuccess) return std::nullopt;
    return value;
}

// The GPU's MIG mode and, in MIG mode, its MIG devices.
void query_mig(const MigCalls& calls, nvml_device_t device, NvmlDevice& out) {
    if (calls.mig_mode == nullptr) return;
    unsigned int current = 0;
    unsigned int pending = 0;
    if (calls.mig_mode(device, &current, &pending) != kNvmlSuccess) return;
    out.mig_mode = current == kMigEnabled;
    if (current != kMigEnabled || calls.max_count == nullptr || calls.handle == nullptr) return;
    const unsigned int slots = std::min(id_of(calls.max_count, device).value_or(0), kMaxMigSlots);
    for (unsigned int slot = 0; slot < slots; ++slot) {
        nvml_device_t mig = nullptr;
        const nvml_return_t found = calls.handle(device, slot, &mig);
        if (found == kNvmlNotFound) continue;
        NvmlMigDevice& entry = out.mig.emplace_back();
        if (found != kNvmlSuccess || mig == nullptr) continue;
        if (calls.uuid != nullptr) {
            char uuid[kUuidBytes] = {};
            if (calls.uuid(mig, uuid, sizeof uuid) == kNvmlSuccess) entry.uuid = buffer_text(uuid, sizeof uuid);
        }
        entry.gpu_instance_id = id_of(calls.gpu_instance, mig);
        entry.compute_instance_id = id_of(calls.compute_instance, mig);
        if (calls.name != nullptr) {
            char name[kNameBytes] = {};
            if (calls.name(mig, name, sizeof name) == kNvmlSuccess) {
                const std::optional<std::string> text = buffer_text(name, sizeof name);
                if (text) entry.profile = mig_profile(*text);
            }
        }
        nvml_memory_t memory{0, 0, 0};
        if (calls.memory(mig, &memory) == kNvmlSuccess) {
            entry.memory_bytes = memory.total;
            entry.memory_used_bytes = memory.used;
        }
    }
}

// The addressing mode the library states for a GPU whose memory call failed; asked
// only then, so a card with a framebuffer costs no call. A mode nvml.h does not define
// is no answer.
void query_addressing(GetAddressingFn call, nvml_device_t device, NvmlDevice& out) {
    if (call == nullptr) return;
    nvml_addressing_mode_t mode{kAddressingModeVersion, 0};
    if (call(device, &mode) != kNvmlSuccess || mode.value > kLastAddressingMode) return;
    out.addressing_mode = mode.value;
}

void query_identity(const IdentityCalls& calls, nvml_device_t device, NvmlDevice& out) {
    if (calls.name != nullptr) {
        char name[kNameBytes] = {};
        if (calls.name(device, name, sizeof name) == kNvmlSuccess) out.name = buffer_text(name, sizeof name);
    }
    int major = 0;
    int minor = 0;
    if (calls.capability != nullptr && calls.capability(device, &major, &minor) == kNvmlSuccess && major > 0 &&
        minor >= 0) {
        out.compute_capability = std::to_string(major) + "." + std::to_string(minor);
    }
    unsigned int architecture = 0;
    if (calls.architecture != nullptr && calls.architecture(device, &architecture) == kNvmlSuccess) {
        out.architecture = architecture;
    }
    out.driver_version = calls.driver_version;
    out.cuda_driver_version = calls.cuda_driver_version;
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
    const auto get_addressing =
        identities ? lookup<GetAddressingFn>(library.get(), "nvmlDeviceGetAddressingMode") : nullptr;
    MigCalls mig;
    if (identities) {
        mig.mig_mode = lookup<GetMigModeFn>(library.get(), "nvmlDeviceGetMigMode");
        mig.max_count = lookup<GetMinorFn>(library.get(), "nvmlDeviceGetMaxMigDeviceCount");
        mig.handle = lookup<GetMigHandleFn>(library.get(), "nvmlDeviceGetMigDeviceHandleByIndex");
        mig.gpu_instance = lookup<GetMinorFn>(library.get(), "nvmlDeviceGetGpuInstanceId");
        mig.compute_instance = lookup<GetMinorFn>(library.get(), "nvmlDeviceGetComputeInstanceId");
        mig.name = lookup<GetNameFn>(library.get(), "nvmlDeviceGetName");
        mig.uuid = get_uuid;
        mig.memory = get_memory;
    }
    IdentityCalls identity;
    if (identities) {
        identity.name = mig.name;
        identity.capability = lookup<GetCapabilityFn>(library.get(), "nvmlDeviceGetCudaComputeCapability");
        identity.architecture = lookup<GetArchitectureFn>(library.get(), "nvmlDeviceGetArchitecture");
    }
    if (init() != kNvmlSuccess) {
        return devices;
    }
    const NvmlSession session(shutdown);
    if (identities) {
        const auto driver_version = lookup<GetDriverVersionFn>(library.get(), "nvmlSystemGetDriverVersion");
        char version[kDriverVersionBytes] = {};
        if (driver_version != nullptr && driver_version(version, sizeof version) == kNvmlSuccess) {
            identity.driver_version = buffer_text(version, sizeof version);
        }
        const auto cuda_version = lookup<GetCudaVersionFn>(library.get(), "nvmlSystemGetCudaDriverVersion_v2");
        int cuda = 0;
        if (cuda_version != nullptr && cuda_version(&cuda) == kNvmlSuccess && cuda > 0) {
            identity.cuda_driver_version = cuda;
        }
    }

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
        const nvml_return_t memory_status = get_memory(device, &memory);
        if (memory_status == kNvmlSuccess) {
            out.memory_bytes = memory.total;
            out.memory_used_bytes = memory.used;
        } else {
            out.memory_status = memory_status;
            if (memory_status == kNvmlNotSupported) query_addressing(get_addressing, device, out);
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
        if (identities) {
            query_mig(mig, device, out);
            query_identity(identity, device, out);
        }
    }
    return devices;
}

}  // namespace

std::optional<std::string> mig_profile(const std::string& name) {
    const std::size_t mark = name.rfind(" MIG ");
    if (mark == std::string::npos) return std::nullopt;
    std::string profile = name.substr(mark + 5);
    const std::size_t space = profile.find(' ');
    if (space != std::string::npos) profile.resize(space);
    if (profile.empty()) return std::nullopt;
    return profile;
}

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
