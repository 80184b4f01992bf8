#include "report/card_fields.hpp"

#include <optional>
#include <string>

#include "report/escape.hpp"

namespace {

using Json = nlohmann::ordered_json;

template <typename T>
Json optional_json(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Texts come from the kernel's files and the library: escaped, as every output shows them.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(escaped(*text)) : Json(nullptr); }

const std::vector<CardField> kPlacementFields = {
    {"numa_node", "numa", [](const CardRecord& c) { return optional_json(c.placement.numa_node); }},
    {"local_cpulist", "local cpus", [](const CardRecord& c) { return optional_text(c.placement.local_cpulist); }},
    {"local_cpus", "local cpu count", [](const CardRecord& c) { return optional_json(c.placement.local_cpus); }},
    {"current_link_speed_gts", "link GT/s",
     [](const CardRecord& c) { return optional_json(c.placement.current_link.speed_gts); }},
    {"current_link_width", "link width", [](const CardRecord& c) { return optional_json(c.placement.current_link.width); }},
    {"max_link_speed_gts", "max GT/s", [](const CardRecord& c) { return optional_json(c.placement.max_link.speed_gts); }},
    {"max_link_width", "max width", [](const CardRecord& c) { return optional_json(c.placement.max_link.width); }},
    {"path_link_speed_gts", "path GT/s", [](const CardRecord& c) { return optional_json(c.placement.path_link.speed_gts); }},
    {"path_link_width", "path width", [](const CardRecord& c) { return optional_json(c.placement.path_link.width); }},
    {"path_link_bus_id", "path limit", [](const CardRecord& c) { return optional_text(c.placement.path_link_bus_id); }},
    {"pcie_root", "pcie root", [](const CardRecord& c) { return optional_text(c.placement.pcie_root); }},
    {"product_name", "product", [](const CardRecord& c) { return optional_text(c.product_name); }},
    {"driver_version", "driver version", [](const CardRecord& c) { return optional_text(c.driver_version); }},
    {"compute_capability", "compute", [](const CardRecord& c) { return optional_text(c.compute_capability); }},
    {"architecture", "architecture", [](const CardRecord& c) { return optional_text(c.architecture); }},
    {"cuda_version", "cuda", [](const CardRecord& c) { return optional_text(c.cuda_version); }},
    {"gfx_target", "gfx target", [](const CardRecord& c) { return optional_text(c.gfx_target); }},
};

const CardField kLocalCpusAllowed = {"local_cpus_allowed", "local cpus allowed",
                                     [](const CardRecord& c) { return optional_json(c.local_cpus_allowed); }};

}  // namespace

const std::vector<CardField>& placement_fields() { return kPlacementFields; }

const CardField& local_cpus_allowed_field() { return kLocalCpusAllowed; }

std::string npu_node(const NpuRecord& npu) { return std::string("/dev/") + kAccelNodeDir + "/" + npu.name; }

Json npu_json(const NpuRecord& npu, bool judged) {
    Json item = Json::object();
    item["name"] = escaped(npu.name);
    item["node"] = escaped(npu_node(npu));
    item["minor"] = optional_json(npu.minor);
    item["pci_bus_id"] = optional_text(npu.pci_bus_id);
    item["platform_device"] = optional_text(npu.platform_device);
    item["vendor_id"] = optional_json(npu.vendor_id);
    item["device_id"] = optional_json(npu.device_id);
    item["driver"] = optional_text(npu.driver);
    item["driver_version"] = optional_text(npu.driver_version);
    item["numa_node"] = optional_json(npu.placement.numa_node);
    item["local_cpulist"] = optional_text(npu.placement.local_cpulist);
    item["pcie_root"] = optional_text(npu.placement.pcie_root);
    Json identity = Json::object();
    for (const auto& [file, text] : npu.identity) identity[file] = escaped(text);
    item["identity"] = std::move(identity);
    item["problem"] = npu.problem.empty() ? Json(nullptr) : Json(escaped(npu.problem));
    if (judged) {
        item["usable"] = optional_json(npu.usable);
        item["unusable_reason"] = npu.usable == true ? Json(nullptr) : Json(escaped(npu.unusable_reason));
    }
    return item;
}

Json npus_json(const std::vector<NpuRecord>& npus, bool judged) {
    Json out = Json::array();
    for (const NpuRecord& npu : npus) out.push_back(npu_json(npu, judged));
    return out;
}
