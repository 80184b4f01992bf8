#pragma once

// Where each card sits and what it is, and the NPUs, as every output names them: one
// table that the JSON shape, the Python dicts, the text table's columns and the metrics
// all read.

#include <vector>

#include "probe/gpu/card_record.hpp"
#include "probe/npu/accel.hpp"
#include "report/json_document.hpp"

// One field of a card: its key in the JSON shape and the text table's --columns, the
// table's heading, and its value (null where the record has none).
struct CardField {
    const char* key;
    const char* heading;
    nlohmann::ordered_json (*value)(const CardRecord& card);
};

// The placement and identity fields, in the order the JSON shape lists them after the
// card's older fields; `local_cpus_allowed` last, under limits only.
const std::vector<CardField>& placement_fields();

// The field under limits: how many of the card's local CPUs this process may run on.
const CardField& local_cpus_allowed_field();

// The node of an NPU, "/dev/accel/accel0".
std::string npu_node(const NpuRecord& npu);

// One NPU as the JSON shape and the Python dicts give it; with `judged`, its use under limits.
nlohmann::ordered_json npu_json(const NpuRecord& npu, bool judged);
nlohmann::ordered_json npus_json(const std::vector<NpuRecord>& npus, bool judged);
