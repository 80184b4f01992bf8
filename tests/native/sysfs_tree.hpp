// A throw-away directory laid out like the kernel's sysfs, for tests of the DRM scan.
//
//   orvel_test::SysfsTree tree;                       // <tmp>/ with devices/ and class/drm/
//   tree.add_card("card0", {"0x10de\n", "0x2204\n"}); // an NVIDIA card
//   tree.add_card("card1", {"0x1002\n", "0x73bf\n", "8589934592\n"});  // AMD with memory
//   tree.add_connector("card0", "DP-1");              // class/drm/card0-DP-1
//   tree.add_render_node("card0", 128);               // class/drm/renderD128
//   tree.add_driver_gpu("0000:41:00.0", {"0x10de\n", "0x2330\n"});  // bound to nvidia, no DRM card
//   enumerate_drm_adapters(tree.drm_dir());
//   fill_hw_facts(tree.sources(ORVEL_NVML_STUB_FULL));
//
// Layout, as the kernel makes it:
//   <root>/devices/pci0000:00/<pci fn>/{vendor,device,mem_info_vram_total}
//   <root>/devices/pci0000:00/<pci fn>/drm/card0/device -> ../../../<pci fn>
//   <root>/class/drm/card0 -> ../../devices/pci0000:00/<pci fn>/drm/card0
//   <root>/class/drm/version                            (a plain file)
//   <root>/bus/pci/drivers/<driver>/<pci fn> -> ../../../../devices/pci0000:00/<pci fn>
//   <root>/devices/pci0000:00/<pci fn>/driver -> ../../../bus/pci/drivers/<driver>
//   <root>/proc/driver/nvidia/gpus/<pci fn>/information
//   <root>/dev/dxg, <root>/fs/cgroup/dmem.capacity      (WSL's node, the dmem capacity)
// Every link is relative, so the tree works where it lies and bind-mounted over /sys.
// A CardFiles member left empty means that file is not created. add_file and add_link
// take paths relative to the root for anything the helpers do not cover (broken links,
// loops). The directory is removed, permissions restored, when the tree is destroyed.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "probe/probe_sources.hpp"
#include "temp_dir.hpp"

namespace orvel_test {

// Contents of a PCI function's files; std::nullopt leaves the file out.
struct CardFiles {
    std::optional<std::string> vendor = std::nullopt;
    std::optional<std::string> device = std::nullopt;
    std::optional<std::string> mem_info_vram_total = std::nullopt;
};

class SysfsTree {
public:
    SysfsTree() {
        std::filesystem::create_directories(root_ / "devices" / "pci0000:00");
        std::filesystem::create_directories(drm_dir());
        add_file("class/drm/version", "drm 1.1.0 20060810\n");
    }
    // A test may have taken permissions away; give them back so removal works.
    ~SysfsTree() { restore_permissions(root_); }
    SysfsTree(const SysfsTree&) = delete;
    SysfsTree& operator=(const SysfsTree&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path drm_dir() const { return root_ / "class" / "drm"; }

    // The PCI function directory of a card added earlier (0000:00:02.0 for the first,
    // 0000:00:03.0 for the next, ...).
    std::filesystem::path pci_dir(const std::string& card) const {
        return root_ / "devices" / "pci0000:00" / pci_name(card);
    }

    // A PCI function with the given files, its drm/<card>/ directory with the device
    // link, and class/drm/<card> pointing at it. Returns the PCI function directory.
    std::filesystem::path add_card(const std::string& card, const CardFiles& files) {
        char name[16];
        std::snprintf(name, sizeof name, "0000:00:%02x.0", 2 + static_cast<unsigned>(pci_.size()));
        pci_.emplace(card, name);
        const std::filesystem::path pci = pci_dir(card);
        std::filesystem::create_directories(pci / "drm" / card);
        if (files.vendor) write(pci / "vendor", *files.vendor);
        if (files.device) write(pci / "device", *files.device);
        if (files.mem_info_vram_total) {
            write(pci / "mem_info_vram_total", *files.mem_info_vram_total);
        }
        std::filesystem::create_directory_symlink("../../../" + pci_name(card),
                                                  pci / "drm" / card / "device");
        add_link("class/drm/" + card, device_link(card));
        return pci;
    }

    // A PCI function at `bus_id` with the given files, bound to `driver`, and no DRM card.
    std::filesystem::path add_driver_gpu(const std::string& bus_id, const CardFiles& files,
                                         const std::string& driver = "nvidia") {
        const std::filesystem::path pci = root_ / "devices" / "pci0000:00" / bus_id;
        std::filesystem::create_directories(pci);
        if (files.vendor) write(pci / "vendor", *files.vendor);
        if (files.device) write(pci / "device", *files.device);
        bind(bus_id, driver);
        return pci;
    }

    // The card's PCI function bound to `driver`, as the driver's list shows it.
    void bind_card(const std::string& card, const std::string& driver = "nvidia") { bind(pci_name(card), driver); }

    // NVIDIA's information file for the GPU at `bus_id`, in the driver's layout.
    void add_nvidia_information(const std::string& bus_id, const std::string& text) {
        add_file("proc/driver/nvidia/gpus/" + bus_id + "/information", text);
    }

    // The probe's sources on this tree: its DRM directory, NVIDIA's driver list and
    // information files, `library` for the management library and no CPU listing.
    ProbeSources sources(const char* library) const {
        ProbeSources s;
        s.drm_dir = drm_dir().string();
        s.nvml_library = library;
        s.nvidia_gpus_dir = nvidia_gpus_dir_.c_str();
        s.nvidia_driver_dir = nvidia_driver_dir_.c_str();
        s.dxg_node = dxg_node_.c_str();
        s.dmem_capacity = dmem_capacity_.c_str();
        s.cpuinfo = (root_ / "no-cpuinfo").string();
        return s;
    }

    // class/drm/<card>-<connector>, a link to a directory beside the card's own.
    void add_connector(const std::string& card, const std::string& connector) {
        const std::string name = card + "-" + connector;
        std::filesystem::create_directories(pci_dir(card) / "drm" / card / name);
        add_link("class/drm/" + name, device_link(card) + "/" + name);
    }

    // class/drm/renderD<minor>, a link to a directory under the card's PCI function.
    void add_render_node(const std::string& card, int minor) {
        const std::string name = "renderD" + std::to_string(minor);
        const std::filesystem::path node = pci_dir(card) / "drm" / name;
        std::filesystem::create_directories(node);
        std::filesystem::create_directory_symlink("../../../" + pci_name(card), node / "device");
        add_link("class/drm/" + name, "../../devices/pci0000:00/" + pci_name(card) + "/drm/" + name);
    }

    // A plain file at <root>/<relative>, parents created.
    void add_file(const std::string& relative, const std::string& content) {
        const std::filesystem::path path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        write(path, content);
    }

    // A symbolic link <root>/<relative> -> target, the target taken literally (so it
    // may dangle or loop).
    void add_link(const std::string& relative, const std::string& target) {
        const std::filesystem::path path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::create_symlink(target, path);
    }

private:
    void bind(const std::string& bus_id, const std::string& driver) {
        std::filesystem::create_directories(root_ / "bus" / "pci" / "drivers" / driver);
        add_link("bus/pci/drivers/" + driver + "/" + bus_id, "../../../../devices/pci0000:00/" + bus_id);
        const std::filesystem::path link = root_ / "devices" / "pci0000:00" / bus_id / "driver";
        std::filesystem::remove(link);
        std::filesystem::create_directory_symlink("../../../bus/pci/drivers/" + driver, link);
    }

    std::string pci_name(const std::string& card) const {
        const auto found = pci_.find(card);
        if (found == pci_.end()) throw std::logic_error("no card " + card + " in the tree");
        return found->second;
    }
    std::string device_link(const std::string& card) const {
        return "../../devices/pci0000:00/" + pci_name(card) + "/drm/" + card;
    }
    static void write(const std::filesystem::path& path, const std::string& content) {
        std::ofstream out(path, std::ios::binary);
        out << content;
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    static void restore_permissions(const std::filesystem::path& dir) {
        std::error_code ec;
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
             it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) restore_permissions(it->path());
        }
    }

    TempDir dir_{"orvel-sysfs"};
    const std::filesystem::path root_ = dir_.path();
    std::map<std::string, std::string> pci_;  // card name -> PCI function name
    const std::string nvidia_gpus_dir_ = (root_ / "proc" / "driver" / "nvidia" / "gpus").string();
    const std::string nvidia_driver_dir_ = (root_ / "bus" / "pci" / "drivers" / "nvidia").string();
    // <root>/dev/dxg and <root>/fs/cgroup/dmem.capacity, absent until a test adds them.
    const std::string dxg_node_ = (root_ / "dev" / "dxg").string();
    const std::string dmem_capacity_ = (root_ / "fs" / "cgroup" / "dmem.capacity").string();
};

}  // namespace orvel_test
