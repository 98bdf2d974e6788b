// The introspectable native function type.
//
// Callers treat our functions as if they were Python `def`s: they read
// `__annotations__`, ask `inspect.signature`, pass arguments by keyword, put
// functions into classes as methods and pickle them.  Builtin functions
// (PyCFunction) cannot carry annotations or defaults and do not bind as
// methods, so each module makes one heap type of its own from the
// PyType_Spec below at exec time (no static type objects: subinterpreters
// each get theirs).
//
// A function is described by a static FunctionSpec (names, annotation texts,
// docstring, the C++ implementation); the implementation is a C++ function of
// the module and one borrowed argument per parameter, defaults already filled
// in, and the module's table is checked at compile time to name as many
// parameters as it takes.
#pragma once

#include "args.hpp"
#include "exit.hpp"
#include "params.hpp"
#include "ref.hpp"

#include <structmember.h>

#include <cstddef>
#include <new>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

namespace capi {

struct FunctionSpec;

// An implementation as the function table holds it: a caller that spreads
// the bound arguments over the C++ parameters (converting those of a typed
// parameter's type), and how many it takes.
struct Impl {
    PyObject* (*call)(PyObject* module, PyObject* const* args, const FunctionSpec& spec) = nullptr;
    size_t arity = 0;
};

namespace detail {

// A C++ parameter: the borrowed argument itself, or a typed parameter
// (params.hpp) converted from it.
template <class A>
concept ImplParam = std::is_same_v<A, PyObject*> || Converter<A>;

template <class F>
struct ImplType : std::false_type {};
template <class... A>
struct ImplType<PyObject* (*)(PyObject*, A...)> : std::bool_constant<(ImplParam<A> && ...)> {
    static constexpr size_t arity = sizeof...(A);
    static constexpr bool untyped = (std::is_same_v<A, PyObject*> && ...);
};

template <class A>
bool convert_arg(PyObject* o, const FunctionSpec& spec, size_t i, A& out);

template <auto Fn, class... A, size_t... I>
[[gnu::always_inline]] inline PyObject* spread(PyObject* module, PyObject* const* args,
                                               const FunctionSpec& spec,
                                               PyObject* (*)(PyObject*, A...),
                                               std::index_sequence<I...>) {
    if constexpr ((std::is_same_v<A, PyObject*> && ...)) {
        (void)spec;
        return Fn(module, args[I]...);
    } else {
        // In the order of the parameters; the first that fails ends the call.
        std::tuple<A...> typed;
        if (!(convert_arg(args[I], spec, I, std::get<I>(typed)) && ...)) return nullptr;
        return Fn(module, std::get<I>(typed)...);
    }
}

template <auto Fn>
PyObject* call_bound(PyObject* module, PyObject* const* args, const FunctionSpec& spec) {
    return spread<Fn>(module, args, spec, Fn,
                      std::make_index_sequence<ImplType<decltype(Fn)>::arity>{});
}

}  // namespace detail

// `.impl = capi::impl<scale>` for `PyObject* scale(PyObject* module,
// PyObject* x, PyObject* factor)`, or with typed parameters (params.hpp).
template <auto Fn>
    requires detail::ImplType<decltype(Fn)>::value
inline constexpr Impl impl{&detail::call_bound<Fn>, detail::ImplType<decltype(Fn)>::arity};

// A parameter's default, written in the table as a constant: None, a bool, an
// int, a float or a str.  The object is made once, when the function is.
struct Default {
    enum Kind : unsigned char { kRequired, kNone, kBool, kInt, kFloat, kStr };
    Kind kind = kRequired;
    long long i = 0;
    double f = 0.0;
    const char* s = nullptr;

    constexpr Default() = default;
    constexpr Default(Kind k) : kind(k) {}
    constexpr Default(bool v) : kind(kBool), i(v) {}
    constexpr Default(int v) : kind(kInt), i(v) {}
    constexpr Default(long long v) : kind(kInt), i(v) {}
    constexpr Default(double v) : kind(kFloat), f(v) {}
    constexpr Default(const char* v) : kind(kStr), s(v) {}

    Ref make() const {
        switch (kind) {
            case kNone: return none();
            case kBool: return borrow(i ? Py_True : Py_False);
            case kInt: return steal(PyLong_FromLongLong(i));
            case kFloat: return steal(PyFloat_FromDouble(f));
            case kStr: return steal(PyUnicode_FromString(s));
            default: return {};
        }
    }
};

// `= None` in a table: {"registry", nullptr, capi::None}.
inline constexpr Default None{Default::kNone};

struct Param {
    const char* name;
    const char* annotation = nullptr;  // recorded as text; nullptr: none
    Default value = {};                // positional parameters with defaults come last
    bool keyword_only = false;         // after the `*`: keyword-only parameters come last
};

struct FunctionSpec {
    const char* name;
    std::span<const Param> params;
    Impl impl;
    const char* returns = nullptr;  // return annotation text; nullptr: none
    const char* doc = nullptr;      // nullptr: __doc__ is None
};

namespace detail {

template <class A>
inline bool convert_arg(PyObject* o, const FunctionSpec& spec, size_t i, A& out) {
    if constexpr (std::is_same_v<A, PyObject*>) {
        out = o;
        return true;
    } else {
        return A::convert(o, ArgName{spec.name, spec.params[i].name}, out);
    }
}

}  // namespace detail

namespace detail {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* module;
    PyObject* module_name;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    Binder binder;  // qualname (borrowed from above), names, defaults, kwdefaults
    // The call that needs no binding: this many positionals and no keywords
    // (-1 with keyword-only parameters, which always bind).
    Py_ssize_t exact_arity;
    // The keyword-only parameters' defaults in order, when each has one.
    PyObject* kwonly_values;
};

inline FunctionObject* as_function(PyObject* self) {
    return reinterpret_cast<FunctionObject*>(self);
}

CAPI_CATCHES_FORCED_UNWIND inline PyObject* invoke(FunctionObject* f, PyObject* const* args) {
    // No C++ exception may unwind into the interpreter.
    try {
        return f->spec->impl.call(f->module, args, *f->spec);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } CAPI_PASS_FORCED_UNWIND catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
        return nullptr;
    }
}

// Every call but one of the exact arity without keywords: the bound
// arguments live in this frame, apart from the common path's.
[[gnu::noinline]] inline PyObject* bind_and_invoke(FunctionObject* f, PyObject* const* args,
                                                  Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[kMaxParams];
    if (!kwnames) {
        // Leaving out trailing defaults is the other common call; it cannot
        // be wrong, so it needs none of the binder's checks.
        const Py_ssize_t n = f->binder.npos;
        PyObject* defaults = f->binder.defaults;
        const Py_ssize_t first_default = n - (defaults ? PyTuple_GET_SIZE(defaults) : 0);
        PyObject* kwonly = f->kwonly_values;
        const bool has_kwonly = n < static_cast<Py_ssize_t>(f->spec->params.size());
        if ((nargs < n || (has_kwonly && nargs == n)) && nargs >= first_default &&
            (!has_kwonly || kwonly)) {
            // Bounded by kMaxParams, as in fill_slots, to stay a few moves.
            for (Py_ssize_t i = 0; i < kMaxParams; ++i) {
                if (i == n) break;
                bound[i] = i < nargs ? args[i] : PyTuple_GET_ITEM(defaults, i - first_default);
            }
            if (kwonly)
                for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(kwonly); ++j)
                    bound[n + j] = PyTuple_GET_ITEM(kwonly, j);
            return invoke(f, bound);
        }
    }
    if (!bind_arguments(f->binder, args, nargs, kwnames, bound)) return nullptr;
    return invoke(f, bound);
}

inline PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames) {
    FunctionObject* f = as_function(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!kwnames && nargs == f->exact_arity) return invoke(f, args);
    return bind_and_invoke(f, args, nargs, kwnames);
}

inline int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->module);
    Py_VISIT(f->module_name);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->doc);
    Py_VISIT(f->binder.names);
    Py_VISIT(f->binder.defaults);
    Py_VISIT(f->binder.kwdefaults);
    Py_VISIT(f->kwonly_values);
    return 0;
}

inline int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->module_name);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    f->binder.qualname = nullptr;
    Py_CLEAR(f->doc);
    Py_CLEAR(f->binder.names);
    Py_CLEAR(f->binder.defaults);
    Py_CLEAR(f->binder.kwdefaults);
    Py_CLEAR(f->kwonly_values);
    return 0;
}

inline void function_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

inline PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Binds as a method on instance access, like a Python function.
inline PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline PyObject* get_or_none(PyObject* v) { return Py_NewRef(v ? v : Py_None); }

inline PyObject* function_get_name(PyObject* self, void*) {
    return get_or_none(as_function(self)->name);
}
inline PyObject* function_get_qualname(PyObject* self, void*) {
    return get_or_none(as_function(self)->qualname);
}
// `__module__` is answered here rather than by a descriptor: one in the
// type's dict would stand where the type keeps its own `__module__`, and
// `type(f).__module__` (which pickle reads) would be that descriptor.
inline PyObject* function_getattro(PyObject* self, PyObject* name) {
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__module__") == 0)
        return get_or_none(as_function(self)->module_name);
    return PyObject_GenericGetAttr(self, name);
}
inline PyObject* function_get_doc(PyObject* self, void*) {
    return get_or_none(as_function(self)->doc);
}
inline PyObject* function_get_defaults(PyObject* self, void*) {
    PyObject* d = as_function(self)->binder.defaults;
    return get_or_none(d && PyTuple_GET_SIZE(d) ? d : nullptr);
}
// A copy: the defaults the function binds cannot be changed through it.
inline PyObject* function_get_kwdefaults(PyObject* self, void*) {
    PyObject* d = as_function(self)->binder.kwdefaults;
    if (!d) Py_RETURN_NONE;
    return PyDict_Copy(d);
}

// A fresh dict each time: parameter name to annotation text, then "return".
inline PyObject* function_get_annotations(PyObject* self, void*) {
    const FunctionSpec* s = as_function(self)->spec;
    Ref d = steal(PyDict_New());
    if (!d) return nullptr;
    for (const Param& p : s->params) {
        if (!p.annotation) continue;
        Ref v = steal(PyUnicode_FromString(p.annotation));
        if (!v || PyDict_SetItemString(d.get(), p.name, v.get()) < 0) return nullptr;
    }
    if (s->returns) {
        Ref v = steal(PyUnicode_FromString(s->returns));
        if (!v || PyDict_SetItemString(d.get(), "return", v.get()) < 0) return nullptr;
    }
    return d.release();
}

// A keyword-only parameter's default, borrowed, or nullptr.
inline PyObject* kwonly_default(const FunctionObject* f, Py_ssize_t i) {
    PyObject* d = f->binder.kwdefaults;
    return d ? PyDict_GetItemWithError(d, PyTuple_GET_ITEM(f->binder.names, i)) : nullptr;
}

// "(a, b, registry=None, *, workers=1)"; a method's receiver is written
// "$self" as the interpreter does for builtins.
inline PyObject* function_get_text_signature(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    const Py_ssize_t n = PyTuple_GET_SIZE(f->binder.names);
    const Py_ssize_t npos = f->binder.npos;
    const Py_ssize_t ndef = f->binder.defaults ? PyTuple_GET_SIZE(f->binder.defaults) : 0;
    Ref parts = steal(PyList_New(0));
    if (!parts) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyTuple_GET_ITEM(f->binder.names, i);
        Ref piece;
        if (i == npos) {
            Ref star = steal(PyUnicode_FromString("*"));
            if (!star || PyList_Append(parts.get(), star.get()) < 0) return nullptr;
        }
        if (i >= npos) {
            PyObject* d = kwonly_default(f, i);
            if (!d && PyErr_Occurred()) return nullptr;
            piece = d ? steal(PyUnicode_FromFormat("%U=%R", name, d)) : borrow(name);
        } else if (i >= npos - ndef) {
            piece = steal(PyUnicode_FromFormat(
                "%U=%R", name, PyTuple_GET_ITEM(f->binder.defaults, i - (npos - ndef))));
        } else if (i == 0 && PyUnicode_CompareWithASCIIString(name, "self") == 0) {
            piece = steal(PyUnicode_FromString("$self"));
        } else {
            piece = borrow(name);
        }
        if (!piece || PyList_Append(parts.get(), piece.get()) < 0) return nullptr;
    }
    Ref sep = steal(PyUnicode_FromString(", "));
    if (!sep) return nullptr;
    Ref body = steal(PyUnicode_Join(sep.get(), parts.get()));
    if (!body) return nullptr;
    return PyUnicode_FromFormat("(%U)", body.get());
}

// inspect.signature() looks here first, so names, kinds, defaults and the
// annotation texts come out exactly as for the equivalent `def`.
inline PyObject* function_get_signature(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    const FunctionSpec* s = f->spec;
    Ref inspect = steal(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    Ref parameter = steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    Ref signature = parameter ? steal(PyObject_GetAttrString(inspect.get(), "Signature")) : Ref();
    Ref kind = signature ? steal(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"))
                         : Ref();
    Ref kwonly_kind = kind ? steal(PyObject_GetAttrString(parameter.get(), "KEYWORD_ONLY")) : Ref();
    if (!kwonly_kind) return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(f->binder.names);
    const Py_ssize_t npos = f->binder.npos;
    const Py_ssize_t ndef = f->binder.defaults ? PyTuple_GET_SIZE(f->binder.defaults) : 0;
    Ref params = steal(PyList_New(0));
    if (!params) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref args = steal(PyTuple_Pack(2, PyTuple_GET_ITEM(f->binder.names, i),
                                      (i < npos ? kind : kwonly_kind).get()));
        Ref kw = steal(PyDict_New());
        if (!args || !kw) return nullptr;
        PyObject* d = i >= npos ? kwonly_default(f, i)
                      : i >= npos - ndef ? PyTuple_GET_ITEM(f->binder.defaults, i - (npos - ndef))
                                        : nullptr;
        if (!d && PyErr_Occurred()) return nullptr;
        if (d && PyDict_SetItemString(kw.get(), "default", d) < 0) return nullptr;
        if (s->params[static_cast<size_t>(i)].annotation) {
            Ref ann = steal(PyUnicode_FromString(s->params[static_cast<size_t>(i)].annotation));
            if (!ann || PyDict_SetItemString(kw.get(), "annotation", ann.get()) < 0) return nullptr;
        }
        Ref p = steal(PyObject_Call(parameter.get(), args.get(), kw.get()));
        if (!p || PyList_Append(params.get(), p.get()) < 0) return nullptr;
    }
    Ref args = steal(PyTuple_Pack(1, params.get()));
    Ref kw = steal(PyDict_New());
    if (!args || !kw) return nullptr;
    if (s->returns) {
        Ref ann = steal(PyUnicode_FromString(s->returns));
        if (!ann || PyDict_SetItemString(kw.get(), "return_annotation", ann.get()) < 0)
            return nullptr;
    }
    return PyObject_Call(signature.get(), args.get(), kw.get());
}

// Pickles by reference, like a builtin: the module and qualified name.
inline PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(as_function(self)->qualname);
}

inline PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", function_get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", function_get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", function_get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", function_get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", function_get_annotations, nullptr, nullptr, nullptr},
    {"__text_signature__", function_get_text_signature, nullptr, nullptr, nullptr},
    {"__signature__", function_get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

inline PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET,
     static_cast<Py_ssize_t>(offsetof(FunctionObject, vectorcall)), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace detail

// Makes the module's function type, `type_name` being "<package>.function"
// (a static string: the type keeps pointing at it).  Called once for each
// module, before its functions are made.
inline Ref make_function_type(PyObject* module, const char* type_name) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(detail::function_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(detail::function_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(detail::function_clear)},
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_repr, reinterpret_cast<void*>(detail::function_repr)},
        {Py_tp_descr_get, reinterpret_cast<void*>(detail::function_descr_get)},
        {Py_tp_getattro, reinterpret_cast<void*>(detail::function_getattro)},
        {Py_tp_getset, detail::function_getset},
        {Py_tp_methods, detail::function_methods},
        {Py_tp_members, detail::function_members},
        {0, nullptr},
    };
    PyType_Spec spec = {
        type_name,
        static_cast<int>(sizeof(detail::FunctionObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
            Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
            Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    Ref type = steal(PyType_FromModuleAndSpec(module, &spec, nullptr));
    // 3.12 and earlier give up without an exception when the copy of the
    // type's name cannot be allocated.
    if (!type && !PyErr_Occurred()) PyErr_NoMemory();
    return type;
}

namespace detail {

// The number of positional-or-keyword parameters, which come first.
inline size_t positional_count(const FunctionSpec& spec) {
    size_t n = 0;
    while (n < spec.params.size() && !spec.params[n].keyword_only) ++n;
    return n;
}

// The tuple of the positional parameters' defaults, which must all come last.
inline Ref defaults_of(const FunctionSpec& spec) {
    const size_t npos = positional_count(spec);
    for (size_t i = npos; i < spec.params.size(); ++i) {
        if (!spec.params[i].keyword_only) {
            PyErr_Format(PyExc_SystemError, "%s(): a positional parameter follows a "
                                            "keyword-only one", spec.name);
            return {};
        }
    }
    size_t first = npos;
    while (first > 0 && spec.params[first - 1].value.kind != Default::kRequired) --first;
    for (size_t i = 0; i < first; ++i) {
        if (spec.params[i].value.kind != Default::kRequired) {
            PyErr_Format(PyExc_SystemError, "%s(): a parameter without a default follows one "
                                            "with a default", spec.name);
            return {};
        }
    }
    Ref defs = steal(PyTuple_New(static_cast<Py_ssize_t>(npos - first)));
    for (size_t i = first; defs && i < npos; ++i) {
        Ref v = spec.params[i].value.make();
        if (!v) return {};
        PyTuple_SET_ITEM(defs.get(), static_cast<Py_ssize_t>(i - first), v.release());
    }
    return defs;
}

// The keyword-only parameters' defaults: a dict by name, and the tuple of
// them in order when every one has a default.  Both empty without such
// parameters; false on failure.
inline bool kwdefaults_of(const FunctionSpec& spec, Ref& dict, Ref& values) {
    const size_t npos = positional_count(spec);
    if (npos == spec.params.size()) return true;
    dict = steal(PyDict_New());
    Ref all = dict ? steal(PyTuple_New(static_cast<Py_ssize_t>(spec.params.size() - npos)))
                   : Ref();
    if (!all) return false;
    bool every = true;
    for (size_t i = npos; i < spec.params.size(); ++i) {
        if (spec.params[i].value.kind == Default::kRequired) {
            every = false;
            continue;
        }
        Ref v = spec.params[i].value.make();
        if (!v || PyDict_SetItemString(dict.get(), spec.params[i].name, v.get()) < 0)
            return false;
        PyTuple_SET_ITEM(all.get(), static_cast<Py_ssize_t>(i - npos), v.release());
    }
    if (every) values = std::move(all);
    return true;
}

}  // namespace detail

// Makes one function.  A method names its class in `owner`, for the
// qualified name "<owner>.<name>".
inline Ref make_function(PyObject* module, PyObject* type, const FunctionSpec& spec,
                         const char* owner = nullptr) {
    if (spec.params.size() > static_cast<size_t>(kMaxParams)) {
        PyErr_SetString(PyExc_SystemError, "too many parameters");
        return {};
    }
    Ref names = steal(PyTuple_New(static_cast<Py_ssize_t>(spec.params.size())));
    if (!names) return {};
    for (size_t i = 0; i < spec.params.size(); ++i) {
        PyObject* s = PyUnicode_InternFromString(spec.params[i].name);
        if (!s) return {};
        PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), s);
    }
    Ref module_name = steal(PyModule_GetNameObject(module));
    Ref name = module_name ? steal(PyUnicode_InternFromString(spec.name)) : Ref();
    Ref qualname = !name ? Ref()
                   : owner ? steal(PyUnicode_FromFormat("%s.%s", owner, spec.name))
                           : steal(PyUnicode_FromString(spec.name));
    Ref doc = qualname ? (spec.doc ? steal(PyUnicode_FromString(spec.doc)) : none()) : Ref();
    Ref defs = doc ? detail::defaults_of(spec) : Ref();
    if (!defs) return {};
    Ref kwdefaults, kwonly_values;
    if (!detail::kwdefaults_of(spec, kwdefaults, kwonly_values)) return {};
    const size_t npos = detail::positional_count(spec);

    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(type);
    PyObject* obj = tp->tp_alloc(tp, 0);
    if (!obj) return {};
    detail::FunctionObject* f = detail::as_function(obj);
    f->vectorcall = detail::function_vectorcall;
    f->spec = &spec;
    f->module = Py_NewRef(module);
    f->module_name = module_name.release();
    f->name = name.release();
    f->qualname = qualname.release();
    f->doc = doc.release();
    f->binder.qualname = f->qualname;
    f->binder.names = names.release();
    f->binder.defaults = defs.release();
    f->binder.npos = static_cast<Py_ssize_t>(npos);
    f->binder.kwdefaults = kwdefaults.release();
    f->exact_arity = npos == spec.params.size() ? static_cast<Py_ssize_t>(npos) : -1;
    f->kwonly_values = kwonly_values.release();
    // Threads with the GIL off would otherwise all count references on the
    // one function object they call, and wait on each other for it: the
    // interpreter may leave a function's count to the collector (3.14+;
    // 3.13t has no public call for it; nothing on builds with the GIL).
#if PY_VERSION_HEX >= 0x030E0000
    PyUnstable_Object_EnableDeferredRefcount(obj);
#endif
    // tp_alloc has already tracked the object; its null fields are safe to
    // traverse meanwhile.
    return steal(obj);
}

// When `fn` is one of our functions (of `type`) running `Fn`, the module it
// belongs to, so that a caller can call `Fn` itself and skip binding and the
// call protocol; else nullptr (a replacement installed by the user).
template <auto Fn>
PyObject* native_module(PyObject* fn, PyObject* type) {
    if (Py_TYPE(fn) != reinterpret_cast<PyTypeObject*>(type)) return nullptr;
    const detail::FunctionObject* f = detail::as_function(fn);
    return f->spec->impl.call == impl<Fn>.call ? f->module : nullptr;
}

// `fn(args...)`, calling `Fn` directly when `fn` is still this module's own
// function running it (a global the user may have rebound, say).
template <auto Fn, class... A>
    requires detail::ImplType<decltype(Fn)>::untyped
Ref call_own(PyObject* fn, PyObject* type, A*... args) {
    if (PyObject* own = native_module<Fn>(fn, type)) return steal(Fn(own, args...));
    PyObject* argv[] = {args...};
    return steal(PyObject_Vectorcall(fn, argv, sizeof...(A), nullptr));
}

namespace detail {

// Never defined: a table whose entry takes another count of parameters than
// it names calls this in a constant evaluation, which stops the build at the
// entry.
void implementation_takes_other_parameters_than_its_table_names(const char* function);

}  // namespace detail

// Whether every entry's implementation takes exactly the parameters its
// table names; evaluated by the module glue at compile time.
consteval bool counted(std::span<const FunctionSpec> functions) {
    for (const FunctionSpec& f : functions)
        if (f.impl.arity != f.params.size())
            detail::implementation_takes_other_parameters_than_its_table_names(f.name);
    return true;
}

}  // namespace capi
