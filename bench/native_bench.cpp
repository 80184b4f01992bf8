// Per-call cost of the native entry points, of the CPU-topology parse alone on cpuinfo
// files, and of the card inventory on DRM class directories given on the command line:
//   orvel_bench [benchmark flags] [--cpuinfo=FILE]... [--drm=DIR]... [--driver=ROOT] [--host=ROOT]...
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "classify/classify.hpp"
#include "orvel/orvel.h"
#include "probe/cpu/cpu_topology.hpp"
#include "probe/devices.hpp"
#include "probe/inventory.hpp"
#include "probe/within_limits.hpp"
#include "probe/probe.hpp"

namespace {

void BM_fill_hw_facts_platform(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(fill_hw_facts_platform());
    }
}
BENCHMARK(BM_fill_hw_facts_platform);

// The same probe with the process's limits beside it: cgroup files, affinity, card nodes.
void BM_fill_limited_facts_platform(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(fill_limited_facts_platform());
    }
}
BENCHMARK(BM_fill_limited_facts_platform);

void BM_detect_hw_facts(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(detect_hw_facts());
    }
}
BENCHMARK(BM_detect_hw_facts);

void BM_detect_orvel(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(detect_orvel());
    }
}
BENCHMARK(BM_detect_orvel);

void BM_detect_orvel_word(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(detect_orvel_word());
    }
}
BENCHMARK(BM_detect_orvel_word);

// The classifier alone, on this machine's facts.
void BM_classify_orvel(benchmark::State& state) {
    const HwFacts facts = fill_hw_facts_platform();
    for (auto _ : state) {
        benchmark::DoNotOptimize(classify_orvel(facts));
    }
}
BENCHMARK(BM_classify_orvel);

// The same probe and classification through liborvel's C interface.
void BM_orvel_detect(benchmark::State& state) {
    orvel_facts facts;
    orvel_classification result;
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvel_detect(&facts, sizeof facts, &result, sizeof result));
    }
}
BENCHMARK(BM_orvel_detect);

void BM_read_cpu_topology(benchmark::State& state, const std::string& path) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(read_cpu_topology(path, std::thread::hardware_concurrency));
    }
}

// The inventory of a fixture's cards; no management library, as on a host without NVIDIA.
void BM_read_cards(benchmark::State& state, const std::string& drm_dir) {
    ProbeSources sources;
    sources.drm_dir = drm_dir;
    for (auto _ : state) {
        benchmark::DoNotOptimize(read_cards(sources));
    }
}

// The devices of the same fixture: the inventory, its access judgement (the nodes of
// this host's /dev, the variables) and the devices built from it.
void BM_read_devices(benchmark::State& state, const std::string& drm_dir) {
    ProbeSources sources;
    sources.drm_dir = drm_dir;
    const AccessSources access;
    for (auto _ : state) {
        benchmark::DoNotOptimize(read_devices(sources, access));
    }
}

// The inventory of a node whose GPUs NVIDIA's driver has bound without DRM cards, under
// `root` as run.py lays it out: sys/ (its DRM class directory and the driver's list),
// driver/nvidia/gpus/, and the management library's stand-in as libnvidia-ml.so.1,
// which answers as ORVEL_NVML_STUB says.
void BM_read_cards_driver(benchmark::State& state, const std::string& root) {
    static std::string library, gpus, driver;  // ProbeSources keeps pointers to them
    library = root + "/libnvidia-ml.so.1";
    gpus = root + "/driver/nvidia/gpus";
    driver = root + "/sys/bus/pci/drivers/nvidia";
    ProbeSources sources;
    sources.drm_dir = root + "/sys/class/drm";
    sources.nvml_library = library.c_str();
    sources.nvidia_gpus_dir = gpus.c_str();
    sources.nvidia_driver_dir = driver.c_str();
    for (auto _ : state) {
        benchmark::DoNotOptimize(read_cards(sources));
    }
}

// The inventory of a host's sysfs tree (tests/fixtures/hosts) at `root`, where each card
// sits and what it runs included, with no management library. Its NPUs are no part of it
// (read_npus reads them).
void BM_read_cards_host(benchmark::State& state, const std::string& root) {
    static std::string library, gpus, driver, modules, kfd;  // ProbeSources keeps pointers to them
    library = root + "/no-library.so";
    gpus = root + "/proc/driver/nvidia/gpus";
    driver = root + "/bus/pci/drivers/nvidia";
    modules = root + "/module";
    kfd = root + "/class/kfd/kfd/topology/nodes";
    ProbeSources sources;
    sources.drm_dir = root + "/class/drm";
    sources.nvml_library = library.c_str();
    sources.nvidia_gpus_dir = gpus.c_str();
    sources.nvidia_driver_dir = driver.c_str();
    sources.module_dir = modules.c_str();
    sources.kfd_topology_dir = kfd.c_str();
    for (auto _ : state) {
        benchmark::DoNotOptimize(read_cards(sources));
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* prefix = "--cpuinfo=";
    const char* drm_prefix = "--drm=";
    const char* driver_prefix = "--driver=";
    const char* host_prefix = "--host=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], host_prefix, std::strlen(host_prefix)) == 0) {
            const std::string root = argv[i] + std::strlen(host_prefix);
            benchmark::RegisterBenchmark(("BM_read_cards_host/" + root).c_str(), BM_read_cards_host, root);
            continue;
        }
        if (std::strncmp(argv[i], driver_prefix, std::strlen(driver_prefix)) == 0) {
            benchmark::RegisterBenchmark("BM_read_cards_driver", BM_read_cards_driver,
                                         std::string(argv[i] + std::strlen(driver_prefix)));
            continue;
        }
        if (std::strncmp(argv[i], drm_prefix, std::strlen(drm_prefix)) == 0) {
            const std::string path = argv[i] + std::strlen(drm_prefix);
            benchmark::RegisterBenchmark(("BM_read_cards/" + path).c_str(), BM_read_cards, path);
            benchmark::RegisterBenchmark(("BM_read_devices/" + path).c_str(), BM_read_devices, path);
            continue;
        }
        if (std::strncmp(argv[i], prefix, std::strlen(prefix)) != 0) {
            benchmark::ReportUnrecognizedArguments(argc, argv);
            return 1;
        }
        const std::string path = argv[i] + std::strlen(prefix);
        benchmark::RegisterBenchmark(("BM_read_cpu_topology/" + path).c_str(), BM_read_cpu_topology,
                                     path);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
