// Multi-phase module initialisation (PEP 489) with all state in module state.
//
// A module is a table, walked by the glue here as the interpreter walks
// m_methods:
//
//     struct State : capi::ModuleState<State> {
//         Ref str_is_registered;                 // interned strs, spelt str_<text>
//         Ref pattern;                           // anything else exec makes
//         int visit(auto&& f) { return f(pattern); }   // Refs not in `interned`
//         void clear() { ... }                   // optional: C++ caches
//     };
//     constexpr capi::Interned<State> interned[] = {{&State::str_is_registered, "is_registered"}};
//     constexpr capi::FunctionSpec functions[] = {...};
//     constexpr capi::ModuleSpec<State> spec{
//         .doc = "...", .functions = functions, .interned = interned, .exec = exec};
//     CAPI_MODULE(velkor, iso6346, velkor::iso6346::spec)
//
// Module code never touches reference counts: state members are Refs,
// traversed and cleared through the `interned` table and `visit`, so the module
// can live in a subinterpreter with its own GIL and be torn down without
// leaks.
#pragma once

#include "class.hpp"
#include "exit.hpp"
#include "native_function.hpp"
#include "ref.hpp"

#include <new>
#include <span>

namespace capi {

// What every module's state holds: the type of its functions.  A module's
// state derives from ModuleState<State>, and finds itself in the module as
// `State::of(module)`.
template <class S>
struct ModuleState {
    Ref function_type;

    static S& of(PyObject* module) { return *static_cast<S*>(PyModule_GetState(module)); }
};

// One interned str of the state, made before exec runs: a name the module
// looks up, or a text it hands out or compares with.
template <class S>
struct Interned {
    Ref S::*member;
    const char* text;
};

template <class S>
struct ModuleSpec {
    using State = S;
    const char* doc = nullptr;
    std::span<const FunctionSpec> functions = {};
    std::span<const ClassSpec> classes = {};
    std::span<const Interned<S>> interned = {};
    // Whatever the tables cannot say (imports, constants); runs last.
    int (*exec)(PyObject* module, S& st) = nullptr;
};

template <class F, class... R>
int visit_refs(F&& f, R&... refs) {
    int rc = 0;
    ((rc = rc ? rc : f(refs)), ...);
    return rc;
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

namespace detail {

inline PyObject* note_exiting(PyObject*, PyObject*) {
    exiting.store(true, std::memory_order_relaxed);
    Py_RETURN_NONE;
}
// Holds no object: the interpreter only points at it.
inline PyMethodDef note_exiting_def = {"velkor_note_exiting", note_exiting, METH_NOARGS, nullptr};

// Registers note_exiting with atexit, once per interpreter for this
// extension (each extension has its own `exiting`, so the key holds its
// address): atexit callbacks run before the interpreter starts to end other
// threads.
inline bool watch_exit() {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict) return PyErr_Occurred() == nullptr;
    Ref key = steal(PyUnicode_FromFormat("velkor.capi.exiting.%p", static_cast<void*>(&exiting)));
    if (!key) return false;
    const int known = PyDict_Contains(dict, key.get());
    if (known != 0) return known > 0;
    Ref fn = steal(PyCFunction_New(&note_exiting_def, nullptr));
    Ref atexit = fn ? steal(PyImport_ImportModule("atexit")) : Ref();
    Ref done = atexit ? steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get())) : Ref();
    return done && PyDict_SetItem(dict, key.get(), Py_True) == 0;
}

}  // namespace detail

// A C++ exception (an allocation that failed, above all) must not unwind
// into the interpreter.
template <class F>
CAPI_CATCHES_FORCED_UNWIND int guarded(F&& f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } CAPI_PASS_FORCED_UNWIND catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
    return -1;
}

template <auto& Spec, const char* FunctionTypeName>
struct ModuleGlue {
    using State = typename std::remove_cvref_t<decltype(Spec)>::State;
    static_assert(counted(Spec.functions) && counted(Spec.classes));

    // The state block is the State and one byte after it that says whether
    // exec has built the State: the interpreter may tear a module down
    // without running exec (when setting its spec attributes fails), and
    // then there is no State to visit or destroy.
    static constexpr Py_ssize_t size = static_cast<Py_ssize_t>(sizeof(State) + 1);
    static State* get(PyObject* module) {
        void* p = PyModule_GetState(module);
        if (!p || !static_cast<unsigned char*>(p)[sizeof(State)]) return nullptr;
        return static_cast<State*>(p);
    }
    static int visit_all(State& st, auto&& f) {
        if (int rc = f(st.function_type)) return rc;
        for (const Interned<State>& n : Spec.interned)
            if (int rc = f(st.*n.member)) return rc;
        if constexpr (requires { st.visit(f); }) return st.visit(f);
        return 0;
    }
    static int build(PyObject* module, State& st) {
        if (!detail::watch_exit()) return -1;
        st.function_type = make_function_type(module, FunctionTypeName);
        if (!st.function_type) return -1;
        for (const Interned<State>& n : Spec.interned)
            if (!(st.*n.member = steal(PyUnicode_InternFromString(n.text)))) return -1;
        for (const FunctionSpec& f : Spec.functions)
            if (!add_object(module, f.name, make_function(module, st.function_type.get(), f)))
                return -1;
        for (const ClassSpec& c : Spec.classes)
            if (!add_object(module, c.name, make_class(module, st.function_type.get(), c)))
                return -1;
        if constexpr (Spec.exec != nullptr) return Spec.exec(module, st);
        return 0;
    }
    static int exec(PyObject* module) {
        void* block = PyModule_GetState(module);
        State* st = new (block) State{};
        static_cast<unsigned char*>(block)[sizeof(State)] = 1;
        return guarded([&] { return build(module, *st); });
    }
    static int traverse(PyObject* module, visitproc visit, void* arg) {
        State* st = get(module);
        if (!st) return 0;
        return visit_all(*st, [&](Ref& r) -> int {
            Py_VISIT(r.get());
            return 0;
        });
    }
    static int clear(PyObject* module) {
        State* st = get(module);
        if (!st) return 0;
        visit_all(*st, [](Ref& r) -> int {
            r.reset();
            return 0;
        });
        if constexpr (requires { st->clear(); }) st->clear();
        return 0;
    }
    // The state was built in place by exec (the interpreter hands out zeroed
    // memory before that), so it is destroyed here, letting modules keep C++
    // members beside their references.
    static void free(void* module) {
        State* st = get(static_cast<PyObject*>(module));
        if (!st) return;
        clear(static_cast<PyObject*>(module));
        st->~State();
        reinterpret_cast<unsigned char*>(st)[sizeof(State)] = 0;
    }
};

}  // namespace capi

// Free-threaded builds run our modules with the GIL off: what they read of
// objects another thread may change is read under critical sections or
// through new references (interp/critical.hpp), and their caches are per object
// or published atomically.
#if PY_VERSION_HEX >= 0x030D0000
#define CAPI_GIL_SLOT {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#else
#define CAPI_GIL_SLOT
#endif
#if PY_VERSION_HEX >= 0x030C0000
#define CAPI_SUBINTERPRETER_SLOT \
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#else
#define CAPI_SUBINTERPRETER_SLOT
#endif

// The module PACKAGE.NAME from SPEC, and its PyInit.  The PyModuleDef itself
// is the one static the interpreter requires; it holds no Python objects.
#define CAPI_MODULE(PACKAGE, NAME, SPEC)                                                   \
    namespace {                                                                            \
    constexpr char NAME##_function_type[] = #PACKAGE ".function";                          \
    using NAME##_glue = ::capi::ModuleGlue<SPEC, NAME##_function_type>;                    \
    PyModuleDef_Slot NAME##_slots[] = {                                                    \
        {Py_mod_exec, reinterpret_cast<void*>(NAME##_glue::exec)},                         \
        CAPI_SUBINTERPRETER_SLOT CAPI_GIL_SLOT{0, nullptr},                                \
    };                                                                                     \
    PyModuleDef NAME##_def = {                                                             \
        PyModuleDef_HEAD_INIT,                                                             \
        #PACKAGE "." #NAME,                                                                \
        SPEC.doc,                                                                          \
        NAME##_glue::size,                                                                 \
        nullptr,                                                                           \
        NAME##_slots,                                                                      \
        NAME##_glue::traverse,                                                             \
        NAME##_glue::clear,                                                                \
        NAME##_glue::free,                                                                 \
    };                                                                                     \
    }                                                                                      \
    PyMODINIT_FUNC PyInit_##NAME(void) { return PyModuleDef_Init(&NAME##_def); }
