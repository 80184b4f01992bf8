#pragma once

// An extension entry that accepts only the main interpreter.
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
//     PYBIND11_MODULE(_name, m) { ... }
//     #undef PyInit__name
//
//     extern "C" PYBIND11_EXPORT PyObject* PyInit__name() {
//         return main_interpreter_entry("_name", &binding_entry__name);
//     }
//
// The first argument is the name the message shows. pybind11 marks the renamed entry
// for export too; a version script that lists only PyInit__name keeps it inside.

#include <pybind11/pybind11.h>

#include <cstring>

// Checks the interpreter's version (pybind11's own check and message), then that this
// is the main interpreter, and only then runs `binding_entry`.
inline PyObject* main_interpreter_entry(const char* module_name, PyObject* (*binding_entry)()) {
    // The version check comes first: another release gets its own message, and the
    // interpreter-state calls below are only made on the release this was built for.
    PYBIND11_CHECK_PYTHON_VERSION
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_Format(PyExc_ImportError,
                     "%s: sub-interpreters are not supported; import it in the main interpreter "
                     "(under mod_wsgi, 'WSGIApplicationGroup %%{GLOBAL}' runs the application there)",
                     module_name);
        return nullptr;
    }
    return binding_entry();
}
