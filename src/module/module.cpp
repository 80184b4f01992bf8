// The Python face of the classifier: three functions over the native entry points.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>

#include "classify/classify.hpp"
#include "module/main_interpreter.hpp"

namespace py = pybind11;

namespace {

std::pair<std::string, std::string> detect_orvel_tuple() {
    Classification result = detect_orvel();
    return {orvel_name(result.tier), std::move(result.reason)};
}

py::dict detect_hw_facts_dict() {
    const HwFacts facts = detect_hw_facts();
    py::dict out;
    // Counts and the kind code are signed; the byte sizes are unsigned 64-bit.
    out["ram_bytes"] = py::int_(facts.ram_bytes);
    out["physical_cores"] = py::int_(static_cast<long>(facts.physical_cores));
    out["logical_threads"] = py::int_(static_cast<long>(facts.logical_threads));
    out["gpu_kind"] = py::int_(static_cast<long>(facts.gpu_kind));
    out["vram_bytes"] = py::int_(facts.vram_bytes);
    out["has_discrete_gpu"] = py::bool_(facts.has_discrete_gpu);
    out["is_apple_silicon"] = py::bool_(facts.is_apple_silicon);
    out["is_intel_arc"] = py::bool_(facts.is_intel_arc);
    return out;
}

}  // namespace

// pybind11's entry, renamed: the interpreter calls the guarded one below.
#define PyInit__orvel binding_entry__orvel
PYBIND11_MODULE(_orvel, m) {
    require_main_interpreter("_orvel");
    m.doc() = "Orvel hardware classification (native extension)";
    m.def("detect_orvel_word", &detect_orvel_word,
          "Return the hardware classification as a single string (e.g., 'User', 'Developer').");
    m.def("detect_orvel", &detect_orvel_tuple,
          "Return a tuple of (orvel_name, reason_string) explaining the classification.");
    m.def("detect_hw_facts", &detect_hw_facts_dict,
          "Return a dictionary containing raw hardware facts detected on the system.");
    m.attr("__version__") = ORVEL_VERSION;
}
#undef PyInit__orvel

extern "C" PYBIND11_EXPORT PyObject* PyInit__orvel() {
    return main_interpreter_entry("_orvel", &binding_entry__orvel);
}
