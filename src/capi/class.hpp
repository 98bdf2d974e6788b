// Classes whose methods are native functions, made from a table.
//
// The class is an ordinary one, made by type() as a class statement makes it,
// so instances have a __dict__, subclasses behave as in Python, and every
// method is introspectable like a `def`.  Qualified names come from the
// class's name: "Tokenizer.encode".
#pragma once

#include "native_function.hpp"

#include <span>

namespace capi {

struct ClassSpec {
    const char* name;
    const char* doc = nullptr;
    std::span<const FunctionSpec> methods = {};
    std::span<const FunctionSpec> class_methods = {};  // wrapped in classmethod
    std::span<const FunctionSpec> properties = {};     // getters, wrapped in property
};

consteval bool counted(std::span<const ClassSpec> classes) {
    for (const ClassSpec& c : classes)
        if (!counted(c.methods) || !counted(c.class_methods) || !counted(c.properties))
            return false;
    return true;
}

// `type(name, bases, ns)` as a class statement calls it, with `__module__`
// and `__qualname__` of a class defined at the module's top level.
inline Ref make_type(PyObject* module, const char* name, PyObject* bases, PyObject* ns) {
    Ref module_name = steal(PyModule_GetNameObject(module));
    Ref qualname = module_name ? steal(PyUnicode_FromString(name)) : Ref();
    if (!qualname || PyDict_SetItemString(ns, "__module__", module_name.get()) < 0 ||
        PyDict_SetItemString(ns, "__qualname__", qualname.get()) < 0)
        return {};
    Ref args = steal(PyTuple_Pack(3, qualname.get(), bases, ns));
    return args ? steal(PyObject_Call(reinterpret_cast<PyObject*>(&PyType_Type), args.get(),
                                      nullptr))
                : Ref();
}

inline Ref make_class(PyObject* module, PyObject* function_type, const ClassSpec& spec) {
    Ref ns = steal(PyDict_New());
    if (!ns) return {};
    if (spec.doc) {
        Ref doc = steal(PyUnicode_FromString(spec.doc));
        if (!doc || PyDict_SetItemString(ns.get(), "__doc__", doc.get()) < 0) return {};
    }
    const std::pair<std::span<const FunctionSpec>, PyTypeObject*> groups[] = {
        {spec.methods, nullptr},
        {spec.class_methods, &PyClassMethod_Type},
        {spec.properties, &PyProperty_Type},
    };
    for (const auto& [specs, wrapper] : groups) {
        for (const FunctionSpec& f : specs) {
            Ref fn = make_function(module, function_type, f, spec.name);
            if (fn && wrapper)
                fn = steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(wrapper), fn.get()));
            if (!fn || PyDict_SetItemString(ns.get(), f.name, fn.get()) < 0) return {};
        }
    }
    Ref bases = steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    return bases ? make_type(module, spec.name, bases.get(), ns.get()) : Ref();
}

}  // namespace capi
