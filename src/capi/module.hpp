// Multi-phase module initialisation (PEP 489) with all state in module state.
//
// A module declares
//
//     struct State {
//         capi::Ref function_type;   // made by capi::init_state
//         capi::Ref ...;             // interned names, imported objects
//         int visit(auto&& f) { return capi::visit_refs(f, function_type, ...); }
//     };
//     int exec(PyObject* module, State& st);
//     VELKOR_MODULE(name, State, exec, "docstring")
//
// and never touches reference counts: state members are Refs, traversed and
// cleared through `visit`, so the module can live in a subinterpreter with
// its own GIL and be torn down without leaks.
#pragma once

#include "native_function.hpp"
#include "ref.hpp"

#include <initializer_list>
#include <new>
#include <utility>

namespace capi {

template <class F, class... R>
int visit_refs(F&& f, R&... refs) {
    int rc = 0;
    ((rc = rc ? rc : f(refs)), ...);
    return rc;
}

template <class State>
State& state_of(PyObject* module) {
    return *static_cast<State*>(PyModule_GetState(module));
}

// An interned str for a name looked up at every call.
inline Ref intern(const char* s) { return steal(PyUnicode_InternFromString(s)); }

// Interns each text into its Ref, stopping at the first failure: no call may
// run with an exception pending (interning clears errors of its own, which
// would leave a failed import without its MemoryError).
inline bool intern_all(std::initializer_list<std::pair<Ref*, const char*>> names) {
    for (const auto& [ref, text] : names)
        if (!(*ref = intern(text))) return false;
    return true;
}

// A module global, read from the module's dict at the time of the call so that
// callers may rebind it; NameError in the interpreter's words when absent.
inline Ref global(PyObject* module, PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module), name);
    if (!v && !PyErr_Occurred()) {
        // As a function defined in the module would: the builtins come next.
        PyObject* builtins = PyEval_GetBuiltins();
        v = builtins ? PyDict_GetItemWithError(builtins, name) : nullptr;
        if (!v && !PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return v ? borrow(v) : Ref();
}

// Adds a new function to the module under its own name.
inline bool add_function(PyObject* module, PyObject* type, const FunctionSpec& spec,
                         PyObject* defaults = nullptr) {
    Ref f = make_function(module, type, spec, defaults);
    return f && PyModule_AddObjectRef(module, spec.name, f.get()) == 0;
}

inline bool add_object(PyObject* module, const char* name, const Ref& value) {
    return value && PyModule_AddObjectRef(module, name, value.get()) == 0;
}

// `import name`, binding the module under its own name.
inline Ref import_module(PyObject* module, const char* name) {
    Ref m = steal(PyImport_ImportModule(name));
    if (!m || PyModule_AddObjectRef(module, name, m.get()) < 0) return {};
    return m;
}

namespace detail {

inline Ref import_from(PyObject* from, const char* name) {
    Ref value = steal(PyObject_GetAttrString(from, name));
    if (value) return value;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
    PyErr_Clear();
    // As the interpreter's IMPORT_FROM: a submodule may be in sys.modules
    // without being an attribute of its package yet.  Only a package without
    // a usable name, or a name not in sys.modules, becomes the ImportError;
    // any other failure (a MemoryError) is passed on as it is.
    Ref pkg_name = steal(PyModule_GetNameObject(from));
    if (pkg_name) {
        Ref full = steal(PyUnicode_FromFormat("%U.%s", pkg_name.get(), name));
        if (!full) return {};
        if (PyObject* sub = PyImport_GetModule(full.get())) return steal(sub);
        if (PyErr_Occurred()) return {};
    } else if (PyErr_ExceptionMatches(PyExc_SystemError)) {
        PyErr_Clear();  // a module without a name
    } else {
        return {};
    }
    Ref pkg = pkg_name ? pkg_name.copy() : steal(PyUnicode_FromString("<unknown module name>"));
    if (!pkg) return {};
    Ref path = steal(PyModule_GetFilenameObject(from));
    if (!path) {
        if (!PyErr_ExceptionMatches(PyExc_SystemError)) return {};
        PyErr_Clear();  // a module without a file
    }
    Ref msg = path ? steal(PyUnicode_FromFormat("cannot import name '%s' from '%U' (%U)", name,
                                                pkg.get(), path.get()))
                   : steal(PyUnicode_FromFormat("cannot import name '%s' from '%U' (unknown location)",
                                                name, pkg.get()));
    if (msg) PyErr_SetImportError(msg.get(), pkg.get(), path ? path.get() : Py_None);
    return {};
}

}  // namespace detail

// `from . import name` relative to the module's own package, binding `name`.
inline Ref import_relative(PyObject* module, const char* name) {
    PyObject* globals = PyModule_GetDict(module);
    Ref fromlist = steal(Py_BuildValue("(s)", name));
    Ref empty = fromlist ? steal(PyUnicode_FromString("")) : Ref();
    if (!empty) return {};
    Ref package = steal(PyImport_ImportModuleLevelObject(empty.get(), globals, nullptr,
                                                         fromlist.get(), 1));
    if (!package) return {};
    Ref value = detail::import_from(package.get(), name);
    if (!value || PyModule_AddObjectRef(module, name, value.get()) < 0) return {};
    return value;
}

// `from module import name`, binding `name`.
inline Ref import_name(PyObject* module, const char* from, const char* name) {
    Ref m = steal(PyImport_ImportModule(from));
    if (!m) return {};
    Ref value = detail::import_from(m.get(), name);
    if (!value || PyModule_AddObjectRef(module, name, value.get()) < 0) return {};
    return value;
}

template <class State, int (*Exec)(PyObject*, State&)>
struct ModuleGlue {
    // The state block is the State and one byte after it that says whether
    // exec has built the State: the interpreter may tear a module down
    // without running exec (when setting its spec attributes fails), and
    // then there is no State to visit or destroy.
    static constexpr Py_ssize_t size = static_cast<Py_ssize_t>(sizeof(State) + 1);
    static State* live(PyObject* module) {
        void* p = PyModule_GetState(module);
        if (!p || !static_cast<unsigned char*>(p)[sizeof(State)]) return nullptr;
        return static_cast<State*>(p);
    }

    static int exec(PyObject* module) {
        void* block = PyModule_GetState(module);
        State* st = new (block) State{};
        static_cast<unsigned char*>(block)[sizeof(State)] = 1;
        st->function_type = make_function_type(module);
        if (!st->function_type) return -1;
        try {
            return Exec(module, *st);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return -1;
        }
    }
    static int traverse(PyObject* module, visitproc visit, void* arg) {
        State* st = live(module);
        if (!st) return 0;
        return st->visit([&](Ref& r) -> int {
            Py_VISIT(r.get());
            return 0;
        });
    }
    static int clear(PyObject* module) {
        State* st = live(module);
        if (!st) return 0;
        st->visit([](Ref& r) -> int {
            r.reset();
            return 0;
        });
        return 0;
    }
    // The state was built in place by exec (the interpreter hands out zeroed
    // memory before that), so it is destroyed here, letting modules keep C++
    // members beside their references.
    static void free(void* module) {
        State* st = live(static_cast<PyObject*>(module));
        if (!st) return;
        clear(static_cast<PyObject*>(module));
        st->~State();
        reinterpret_cast<unsigned char*>(st)[sizeof(State)] = 0;
    }
};

}  // namespace capi

#if PY_VERSION_HEX >= 0x030D0000
#define VELKOR_GIL_SLOT {Py_mod_gil, Py_MOD_GIL_USED},
#else
#define VELKOR_GIL_SLOT
#endif
#if PY_VERSION_HEX >= 0x030C0000
#define VELKOR_SUBINTERPRETER_SLOT \
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#else
#define VELKOR_SUBINTERPRETER_SLOT
#endif

// The module definition and its PyInit.  The PyModuleDef itself is the one
// static the interpreter requires; it holds no Python objects.
#define VELKOR_MODULE(NAME, STATE, EXEC, DOC)                                              \
    namespace {                                                                            \
    using NAME##_glue = ::capi::ModuleGlue<STATE, EXEC>;                                   \
    PyModuleDef_Slot NAME##_slots[] = {                                                    \
        {Py_mod_exec, reinterpret_cast<void*>(NAME##_glue::exec)},                         \
        VELKOR_SUBINTERPRETER_SLOT VELKOR_GIL_SLOT{0, nullptr},                            \
    };                                                                                     \
    PyModuleDef NAME##_def = {                                                             \
        PyModuleDef_HEAD_INIT,                                                             \
        "velkor." #NAME,                                                                   \
        DOC,                                                                               \
        NAME##_glue::size,                                                                 \
        nullptr,                                                                           \
        NAME##_slots,                                                                      \
        NAME##_glue::traverse,                                                             \
        NAME##_glue::clear,                                                                \
        NAME##_glue::free,                                                                 \
    };                                                                                     \
    }                                                                                      \
    PyMODINIT_FUNC PyInit_##NAME(void) { return PyModuleDef_Init(&NAME##_def); }
