// orvel._core, the package's private module: what the package needs of the core beyond
// _orvel's three functions. It classifies a given record, traces the rules, and runs
// the command that the native program runs too, and gives the help text both print.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>

#include "classify/classify.hpp"
#include "classify/explain.hpp"
#include "classify/limits_step.hpp"
#include "module/main_interpreter.hpp"
#include "probe/devices.hpp"
#include "probe/gpu/gpu_candidate.hpp"
#include "probe/inventory.hpp"
#include "probe/limits/limits.hpp"
#include "probe/within_limits.hpp"
#include "probe/probe.hpp"
#include "report/command.hpp"
#include "report/card_fields.hpp"
#include "report/escape.hpp"
#include "report/facts_reader.hpp"
#include "report/help.hpp"
#include "report/json_document.hpp"
#include "report/write_atomic.hpp"

namespace py = pybind11;

namespace {

// A Python value reduced as the JSON reader reduces JSON values, so both get the same
// checks: bool before int (bool is an int in Python), ints of any size kept exact.
InputValue input_value(py::handle value) {
    PyObject* object = value.ptr();
    InputValue out;
    if (PyBool_Check(object)) {
        out.kind = InputValue::Kind::Bool;
        out.flag = object == Py_True;
    } else if (PyLong_Check(object)) {
        out.kind = InputValue::Kind::Integer;
        int overflow = 0;
        const long long signed_value = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (signed_value == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow == 0) {
            out.negative = signed_value < 0;
            out.magnitude = signed_value < 0 ? 0 - static_cast<unsigned long long>(signed_value)
                                             : static_cast<unsigned long long>(signed_value);
        } else if (overflow > 0) {
            const unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(object);
            if (unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
                PyErr_Clear();
                out.fits = false;
            } else {
                out.magnitude = unsigned_value;
            }
        } else {
            out.negative = true;
            out.fits = false;
        }
    } else if (PyFloat_Check(object)) {
        out.kind = InputValue::Kind::Float;
    } else if (PyUnicode_Check(object)) {
        out.kind = InputValue::Kind::String;
    } else if (value.is_none()) {
        out.kind = InputValue::Kind::Null;
    } else if (PyList_Check(object) || PyTuple_Check(object)) {
        out.kind = InputValue::Kind::Array;
    } else if (PyDict_Check(object)) {
        out.kind = InputValue::Kind::Object;
    } else {
        out.kind = InputValue::Kind::Other;
        out.type_name = Py_TYPE(object)->tp_name;
    }
    return out;
}

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// A key as bytes: its UTF-8 form, a lone surrogate kept (as "surrogatepass" writes it)
// so that the message can name the key, escaped, rather than fail to convert it.
std::string key_bytes(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) {
        throw py::type_error("facts keys must be strings, not " + type_name(key));
    }
    const auto encoded = py::reinterpret_steal<py::bytes>(
        PyUnicode_AsEncodedString(key.ptr(), "utf-8", "surrogatepass"));
    if (!encoded) throw py::error_already_set();
    return std::string(encoded);
}

HwFacts facts_from_mapping(py::handle facts) {
    const py::object mapping = py::module_::import("collections.abc").attr("Mapping");
    if (!py::isinstance(facts, mapping)) {
        throw py::type_error("facts must be a mapping, not " + type_name(facts));
    }
    InputFields fields;
    if (PyDict_CheckExact(facts.ptr())) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(facts.ptr(), &position, &key, &value)) {
            fields.emplace_back(key_bytes(key), input_value(value));
        }
    } else {
        // As dict() reads a mapping: its keys, each looked up. items() of a Mapping is
        // built on these; one of its own may yield anything.
        for (py::handle key : facts.attr("keys")()) {
            const py::object value = facts[key];
            fields.emplace_back(key_bytes(key), input_value(value));
        }
    }
    try {
        return facts_from_fields(fields);
    } catch (const FactsError& e) {
        if (e.kind() == FactsError::Kind::Type) throw py::type_error(e.what());
        throw py::value_error(e.what());
    }
}

py::object to_python(const nlohmann::ordered_json& value) {
    using Type = nlohmann::ordered_json::value_t;
    switch (value.type()) {
        case Type::boolean: return py::bool_(value.get<bool>());
        case Type::number_integer: return py::int_(value.get<std::int64_t>());
        case Type::number_unsigned: return py::int_(value.get<std::uint64_t>());
        case Type::number_float: return py::float_(value.get<double>());
        case Type::string: return py::str(value.get_ref<const std::string&>());
        case Type::array: {
            py::list out;
            for (const auto& item : value) out.append(to_python(item));
            return out;
        }
        case Type::object: {
            py::dict out;
            for (const auto& [key, item] : value.items()) out[py::str(key)] = to_python(item);
            return out;
        }
        default: return py::none();
    }
}

// The facts as detect_hw_facts() gives them, built straight from the record: the view
// under limits is asked for often, and the JSON shape would cost more than its probe's
// user-space work.
py::dict facts_dict(const HwFacts& facts) {
    py::dict out;
    for (Fact fact : kFacts) {
        const FactValue value = fact_value(facts, fact);
        switch (value.type) {
            case FactType::Bytes: out[fact_name(fact)] = py::int_(value.bytes); break;
            case FactType::Count: out[fact_name(fact)] = py::int_(static_cast<long>(value.count)); break;
            case FactType::Flag: out[fact_name(fact)] = py::bool_(value.flag); break;
        }
    }
    return out;
}

py::tuple classify(py::handle facts) {
    const Classification result = classify_orvel(facts_from_mapping(facts));
    return py::make_tuple(py::str(orvel_name(result.tier)), py::str(result.reason));
}

// One probe with its limits; the probe reads files only, so other threads go on.
LimitedFacts probe_within_limits() {
    py::gil_scoped_release unlocked;
    return fill_limited_facts_platform();
}

// A flag taken as a bool only: the binding layer's own conversion would take 1, 0.5 and
// None, and answer a string with a message of many lines.
bool flag_argument(py::handle value, const char* name) {
    if (!PyBool_Check(value.ptr())) {
        throw py::type_error(std::string(name) + " must be a bool, not " + type_name(value));
    }
    return value.ptr() == Py_True;
}

py::list explain(py::handle facts, py::handle within_limits_argument) {
    if (flag_argument(within_limits_argument, "within_limits")) {
        if (!facts.is_none()) {
            throw py::value_error("within_limits goes without facts: a facts record carries no limits");
        }
        const LimitedFacts probe = probe_within_limits();
        nlohmann::ordered_json steps = rule_steps_json(explain_orvel(probe.effective).steps, probe.effective);
        steps.insert(steps.begin(), limits_step_json(limits_step(probe)));
        return py::list(to_python(steps));
    }
    const HwFacts record = facts.is_none() ? fill_hw_facts_platform() : facts_from_mapping(facts);
    return py::list(to_python(rule_steps_json(explain_orvel(record).steps, record)));
}

// The limits with the totals of the cards this process may use, from one probe.
py::dict limits() {
    const LimitedFacts probe = probe_within_limits();
    return py::dict(to_python(limits_json(probe.limits, probe.totals)));
}

// Escaped as the JSON shape escapes it.
py::object text_or_none(const std::optional<std::string>& text) {
    return text ? py::object(py::str(escaped(*text))) : py::object(py::none());
}

template <typename T>
py::object int_or_none(const std::optional<T>& value) {
    return value ? py::object(py::int_(*value)) : py::object(py::none());
}

// A judged entry's "usable" and "unusable_reason".
template <typename Entry>
void add_usable(py::dict& item, const Entry& entry) {
    item["usable"] = entry.usable ? py::object(py::bool_(*entry.usable)) : py::object(py::none());
    item["unusable_reason"] =
        entry.usable == true ? py::object(py::none()) : py::object(py::str(escaped(entry.unusable_reason)));
}

// A GPU's MIG devices as cards_json shapes them; None unless it is in MIG mode.
py::object mig_list(const CardRecord& card, bool judged) {
    if (card.mig_mode != true) return py::none();
    py::list out;
    for (const MigRecord& slice : card.mig) {
        py::dict item;
        item["uuid"] = text_or_none(slice.uuid);
        item["gpu_instance_id"] = int_or_none(slice.gpu_instance_id);
        item["compute_instance_id"] = int_or_none(slice.compute_instance_id);
        item["profile"] = text_or_none(slice.profile);
        item["memory_bytes"] = int_or_none(slice.memory_bytes);
        item["memory_used_bytes"] = int_or_none(slice.memory_used_bytes);
        if (judged) add_usable(item, slice);
        out.append(std::move(item));
    }
    return out;
}

// A text a source gave, escaped; None for "".
py::object nonempty_or_none(const std::string& text) {
    return text.empty() ? py::object(py::none()) : py::object(py::str(escaped(text)));
}

// The memory a model can use, as cards_json adds it.
void add_model_memory(py::dict& item, const CardRecord& card, bool judged) {
    const char* kind = memory_kind_name(card.memory_kind);
    item["memory_kind"] = kind != nullptr ? py::object(py::str(kind)) : py::object(py::none());
    item["memory_kind_source"] = nonempty_or_none(card.memory_kind_source);
    item["gtt_bytes"] = int_or_none(card.gtt_bytes);
    item["gtt_used_bytes"] = int_or_none(card.gtt_used_bytes);
    item["model_memory_bytes"] = int_or_none(card.model_memory_bytes);
    item["memory_unknown_reason"] = nonempty_or_none(card.memory_unknown_reason);
    if (!judged) return;
    item["dmem_max_bytes"] = int_or_none(card.dmem_max_bytes);
    item["dmem_file"] = nonempty_or_none(card.dmem_file);
    item["dmem_current_bytes"] = int_or_none(card.dmem_current_bytes);
    item["dmem_unknown_reason"] = nonempty_or_none(card.dmem_unknown_reason);
}

// The cards as cards_json shapes them, built straight from the records: the inventory is
// asked for as often as the view under limits, and the JSON shape would cost more than
// the conversion.
py::list cards_list(const std::vector<CardRecord>& cards, bool judged) {
    py::list out;
    for (const CardRecord& card : cards) {
        py::dict item;
        item["name"] = py::str(escaped(card.name));
        item["found_by"] = py::str(found_by_name(card.found_by));
        item["pci_bus_id"] = text_or_none(card.pci_bus_id);
        item["vendor_id"] = card.vendor_id != 0 ? py::object(py::int_(card.vendor_id)) : py::object(py::none());
        item["device_id"] = py::int_(card.device_id);
        item["driver"] = text_or_none(card.driver);
        item["render_node"] = text_or_none(card.render_node);
        item["kind"] = py::str(card.discrete ? "discrete" : "integrated");
        item["is_intel_arc"] = py::bool_(card.intel_arc);
        item["memory_bytes"] = int_or_none(card.memory_bytes);
        const char* source = memory_source_name(card.memory_source);
        item["memory_source"] = source != nullptr ? py::object(py::str(source)) : py::object(py::none());
        item["memory_used_bytes"] = int_or_none(card.memory_used_bytes);
        item["uuid"] = text_or_none(card.uuid);
        item["minor"] = int_or_none(card.minor);
        item["mig_mode"] = card.mig_mode ? py::object(py::bool_(*card.mig_mode)) : py::object(py::none());
        item["mig"] = mig_list(card, judged);
        item["chosen"] = py::bool_(card.chosen);
        if (judged) add_usable(item, card);
        const char* vendor = vendor_name(card.vendor_id);
        item["vendor"] = vendor != nullptr ? py::object(py::str(vendor)) : py::object(py::none());
        add_model_memory(item, card, judged);
        for (const CardField& field : placement_fields()) item[field.key] = to_python(field.value(card));
        if (judged) item[local_cpus_allowed_field().key] = to_python(local_cpus_allowed_field().value(card));
        out.append(std::move(item));
    }
    return out;
}

// The inventory; within limits, each card judged.
py::list cards(py::handle within_limits_argument) {
    if (flag_argument(within_limits_argument, "within_limits")) {
        return cards_list(probe_within_limits().cards, true);
    }
    std::vector<CardRecord> found;
    {
        py::gil_scoped_release unlocked;
        found = read_cards_platform();
    }
    return cards_list(found, false);
}

// One probe's devices; within limits, judged.
DevicesProbe probe_devices(bool within_limits) {
    py::gil_scoped_release unlocked;
    if (!within_limits) return read_devices_platform();
    DevicesProbe out;
    out.cards = fill_limited_facts_platform().cards;
    out.devices = devices_of(out.cards);
    return out;
}

py::list devices(py::handle within_limits_argument) {
    const bool within_limits = flag_argument(within_limits_argument, "within_limits");
    return py::list(to_python(devices_json(probe_devices(within_limits).devices, within_limits)));
}

py::object best(py::handle min_free_argument, py::handle within_limits_argument) {
    const bool within_limits = flag_argument(within_limits_argument, "within_limits");
    if (!PyLong_Check(min_free_argument.ptr()) || PyBool_Check(min_free_argument.ptr())) {
        throw py::type_error("min_free_bytes must be an int, not " + type_name(min_free_argument));
    }
    int overflow = 0;
    const long long min_free = PyLong_AsLongLongAndOverflow(min_free_argument.ptr(), &overflow);
    if (min_free == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (overflow == 0 && min_free < 0)) throw py::value_error("min_free_bytes must not be negative");
    // Past a long long no device has that much free.
    const std::uint64_t bound = overflow > 0 ? UINT64_MAX : static_cast<std::uint64_t>(min_free);
    const std::vector<DeviceRecord> found = probe_devices(within_limits).devices;
    const std::optional<std::size_t> chosen = best_device(found, bound, within_limits);
    if (!chosen) return py::none();
    return to_python(devices_json({found[*chosen]}, within_limits)[0]);
}

// A line of the command's standard error without its "orvel: " and line feed.
std::string message_of(const std::string& line) {
    std::string out = line.rfind("orvel: ", 0) == 0 ? line.substr(7) : line;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// What `orvel --format FORMAT [--within-limits]` prints, from one probe; its warning
// becomes a Python warning.
py::str render_format(const std::string& format, py::handle within_limits_argument) {
    CommandOptions options;
    options.format = format;
    options.within_limits = flag_argument(within_limits_argument, "within_limits");
    CommandResult result;
    {
        py::gil_scoped_release unlocked;
        result = run_command(options);
    }
    if (result.status == kExitUsage) throw py::value_error(message_of(result.err));
    if (result.status != kExitOk) throw std::runtime_error(message_of(result.err));
    if (!result.err.empty()) {
        if (PyErr_WarnEx(PyExc_UserWarning, message_of(result.err).c_str(), 2) != 0) throw py::error_already_set();
    }
    return py::str(result.out);
}

void write_file_atomic(const std::string& path, const std::string& text) {
    try {
        py::gil_scoped_release unlocked;
        write_atomic(path, text);
    } catch (const WriteError& e) {
        PyErr_SetString(PyExc_OSError, (escaped(path) + ": " + e.what()).c_str());
        throw py::error_already_set();
    }
}

// The NPUs of the accel class; within limits, each judged.
py::list npus(py::handle within_limits_argument) {
    if (flag_argument(within_limits_argument, "within_limits")) {
        return py::list(to_python(npus_json(probe_within_limits().npus, true)));
    }
    std::vector<NpuRecord> found;
    {
        py::gil_scoped_release unlocked;
        found = read_npus_platform();
    }
    return py::list(to_python(npus_json(found, false)));
}

py::tuple detect_within_limits() {
    const LimitedFacts probe = probe_within_limits();
    const Classification result = classify_orvel(probe.effective);
    return py::make_tuple(py::str(orvel_name(result.tier)), py::str(result.reason), facts_dict(probe.effective));
}

// Options as the argparse front door parsed them; file names and the format as bytes,
// the way the system gave them.
py::tuple run(std::optional<std::string> format, bool json, bool word, bool explain, bool version,
              std::optional<std::string> facts, std::optional<std::string> output,
              bool within_limits, bool cards, bool devices, std::optional<std::string> columns) {
    CommandOptions options;
    options.columns = std::move(columns);
    options.within_limits = within_limits;
    options.cards = cards;
    options.devices = devices;
    options.format = std::move(format);
    options.json = json;
    options.word = word;
    options.explain = explain;
    options.version = version;
    options.facts = std::move(facts);
    options.output = std::move(output);
    CommandResult result;
    {
        // The command touches no Python object; a slow read of standard input or a
        // probe need not hold other threads up.
        py::gil_scoped_release unlocked;
        result = run_command(options);
    }
    return py::make_tuple(result.status, py::bytes(result.out), py::bytes(result.err));
}

}  // namespace

// The interpreter's entry is the function at the end of this file; pybind11's goes by
// another name so that the entry can check the interpreter before handing over.
#define PyInit__core binding_entry__core
PYBIND11_MODULE(_core, m) {
    require_main_interpreter("orvel._core");
    // The binding layer's default translator lives in the module that loaded first
    // (_orvel). Where each module links its own C++ runtime, as the shipped wheels do, that
    // translator does not know this module's exception types, std::exception among them,
    // and would answer "Caught an unknown exception!": this module translates its own.
    py::register_local_exception_translator(&py::detail::translate_exception);
    m.doc() = "The orvel package's private native part: recorded facts, rule traces, the command.";
    m.def("classify", &classify, py::arg("facts"),
          "Return (tier word, reason) for a mapping with the eight fact keys.");
    m.def("explain", &explain, py::arg("facts") = py::none(), py::kw_only(),
          py::arg("within_limits") = py::bool_(false),
          "Return the rule steps for a mapping of facts, or for this machine when None; within "
          "limits, the limits step first.");
    m.def("limits", &limits,
          "Return the cgroup and affinity limits of this process, with the cards it may use.");
    m.def("cards", &cards, py::kw_only(), py::arg("within_limits") = py::bool_(false),
          "Return the graphics cards of the DRM scan and of NVIDIA's driver; within limits, whether this process may use each.");
    m.def("devices", &devices, py::kw_only(), py::arg("within_limits") = py::bool_(false),
          "Return the devices a process can be given, whole GPUs and MIG devices, in the runtimes' order.");
    m.def("best_device", &best, py::arg("min_free_bytes") = 0, py::kw_only(),
          py::arg("within_limits") = py::bool_(true),
          "Return the device with the most memory that has min_free_bytes free, or None.");
    m.def("render", &render_format, py::arg("format"), py::kw_only(), py::arg("within_limits") = py::bool_(false),
          "Return what orvel --format FORMAT prints, from one probe; within limits, the process's view.");
    m.def("write_atomic", &write_file_atomic, py::arg("path"), py::arg("text"),
          "Replace the file at path with text as orvel --output does: a reader sees the old file or the new one.");
    m.def("npus", &npus, py::kw_only(), py::arg("within_limits") = py::bool_(false),
          "Return the NPUs of the kernel's accel class; within limits, whether this process may use each.");
    m.def("detect_within_limits", &detect_within_limits,
          "Return (tier word, reason, facts) of what this process may use, from one probe.");
    m.def("run", &run, py::arg("format"), py::arg("json"), py::arg("word"), py::arg("explain"),
          py::arg("version"), py::arg("facts"), py::arg("output"), py::arg("within_limits") = false,
          py::arg("cards") = false, py::arg("devices") = false, py::arg("columns") = py::none(),
          "Run the orvel command on parsed options; return (exit status, stdout, stderr).");
    m.def("escaped", [](const std::string& text) { return py::bytes(escaped(text)); },
          py::arg("text"), "Return text as orvel's messages show it: one line of valid UTF-8.");
    m.def("help_text", [] { return py::bytes(orvel_help()); },
          "Return what orvel --help prints, the same bytes in both commands.");
}
#undef PyInit__core

extern "C" PYBIND11_EXPORT PyObject* PyInit__core() {
    return main_interpreter_entry("orvel._core", &binding_entry__core);
}
