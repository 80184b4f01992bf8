#pragma once

// An extension entry that accepts only the release it was built for, and only the main
// interpreter.
//
// On 3.10 the binding layer sets up its shared state through PyGILState_Ensure. In a
// sub-interpreter that call waits for ever on the lock the importing thread already
// holds, so an import there would hang its caller (mod_wsgi runs every application in a
// sub-interpreter unless told otherwise). The entry below refuses a sub-interpreter
// with an ImportError before the binding layer is touched.
//
// Usage, for a module `_name` defined with PYBIND11_MODULE: rename pybind11's entry,
// then export the guarded one under the interpreter's name.
//
//     #define PyInit__name binding_entry__name
//     PYBIND11_MODULE(_name, m) {
//         require_main_interpreter("_name");
//         ...
//     }
//     #undef PyInit__name
//
//     extern "C" PYBIND11_EXPORT PyObject* PyInit__name() {
//         return main_interpreter_entry("_name", &binding_entry__name);
//     }
//
// The first argument is the name the message shows. pybind11 marks the renamed entry
// for export too; a version script that lists only PyInit__name keeps it inside.

#include <pybind11/pybind11.h>

// The binding layer calls functions that only some releases export: the thread state
// through _PyThreadState_UncheckedGet up to 3.12 and PyThreadState_GetUnchecked from
// 3.13, which also adds the managed-dict calls; PyObject_Vectorcall is a function from
// 3.11 on, an inline one in 3.10's headers. The interpreter opens an extension with
// every symbol bound at once (RTLD_NOW), so one missing symbol would fail the load with
// the loader's message; as weak references they let the shared object load on any
// release, and the version check below refuses another release with its own message.
// They are only called once that check has accepted the release built for.
#if PY_VERSION_HEX >= 0x030D0000
#pragma weak PyThreadState_GetUnchecked
#pragma weak PyObject_VisitManagedDict
#pragma weak PyObject_ClearManagedDict
#else
#pragma weak _PyThreadState_UncheckedGet
#endif
#if PY_VERSION_HEX >= 0x030B0000
#pragma weak PyObject_Vectorcall
#endif

#include <cstring>
#include <stdexcept>
#include <string>

inline std::string sub_interpreter_message(const char* module_name) {
    return std::string(module_name) +
           ": sub-interpreters are not supported; import it in the main interpreter "
           "(under mod_wsgi, 'WSGIApplicationGroup %{GLOBAL}' runs the application there)";
}

// Checks the interpreter's version (pybind11's own check and message), then that this
// is the main interpreter, and only then runs `binding_entry`.
inline PyObject* main_interpreter_entry(const char* module_name, PyObject* (*binding_entry)()) {
    // The version check comes first: another release gets its own message, and the
    // interpreter-state calls below are only made on the release this was built for.
    PYBIND11_CHECK_PYTHON_VERSION
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, sub_interpreter_message(module_name).c_str());
        return nullptr;
    }
    return binding_entry();
}

// The same refusal where the module object is filled in. From 3.13 on, a sub-interpreter
// runs an extension's entry in the main interpreter and only fills the module in its
// own, so the entry's check passes there; the binding layer no longer waits on the
// lock, and the module's body refuses instead (an ImportError with the same message).
inline void require_main_interpreter(const char* module_name) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        throw std::runtime_error(sub_interpreter_message(module_name));
    }
}
