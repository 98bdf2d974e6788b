// Frozen data classes made from C++, and their instances built without the
// call protocol.
#pragma once

#include "module.hpp"
#include "object.hpp"
#include "ref.hpp"

#include <cstddef>

namespace capi {

struct RecordField {
    const char* name;
    const char* annotation;
    const char* default_text = nullptr;  // a str default, or none
};

// A data class of N fields.  The class is made the way a class statement
// makes it and then handed to dataclasses.dataclass(frozen=True), so it is a
// data class in every respect (fields(), asdict(), replace(), pickling,
// FrozenInstanceError).  Its instances are built by setting the fields the
// way the generated __init__ does (through object.__setattr__, as frozen
// data classes must), for as long as the class and that __init__ are still
// in place; anything else is called as the caller would call it.
template <size_t N>
class FrozenRecord {
public:
    Ref make(PyObject* module, const char* name, const RecordField (&fields)[N],
             PyObject* dataclass) {
        empty_args_ = steal(PyTuple_New(0));
        init_name_ = empty_args_ ? intern("__init__") : Ref();
        Ref annotations = init_name_ ? steal(PyDict_New()) : Ref();
        Ref ns = annotations ? steal(PyDict_New()) : Ref();
        if (!ns || PyDict_SetItemString(ns.get(), "__annotations__", annotations.get()) < 0)
            return {};
        for (size_t i = 0; i < N; ++i) {
            names_[i] = intern(fields[i].name);
            Ref text = names_[i] ? steal(PyUnicode_FromString(fields[i].annotation)) : Ref();
            if (!text || PyDict_SetItem(annotations.get(), names_[i].get(), text.get()) < 0)
                return {};
            if (!fields[i].default_text) continue;
            Ref value = steal(PyUnicode_FromString(fields[i].default_text));
            if (!value || PyDict_SetItem(ns.get(), names_[i].get(), value.get()) < 0) return {};
        }
        Ref bases = tuple(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
        Ref plain = bases ? make_type(module, name, bases.get(), ns.get()) : Ref();
        Ref args = plain ? tuple(plain) : Ref();
        Ref kwargs = args ? steal(Py_BuildValue("{sO}", "frozen", Py_True)) : Ref();
        Ref cls = kwargs ? steal(PyObject_Call(dataclass, args.get(), kwargs.get())) : Ref();
        if (!cls) return {};
        if (!PyType_Check(cls.get())) {
            PyErr_SetString(PyExc_TypeError, "dataclass() did not return a class");
            return {};
        }
        PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(cls.get());
        PyObject* init = PyDict_GetItemWithError(tp->tp_dict, init_name_.get());
        if (!init && PyErr_Occurred()) return {};
        type_ = cls.copy();
        init_ = borrow(init);
        new_ = tp->tp_new;
        return cls;
    }

    // cls(*values), for the class the caller has just read (a module global
    // that code may rebind).
    PyObject* build(PyObject* cls, PyObject* const (&values)[N]) {
        if (is_ours(cls)) {
            PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(cls);
            Ref self = steal(tp->tp_new(tp, empty_args_.get(), nullptr));
            if (!self) return nullptr;
            for (size_t i = 0; i < N; ++i)
                if (PyObject_GenericSetAttr(self.get(), names_[i].get(), values[i]) < 0)
                    return nullptr;
            return self.release();
        }
        if (PyErr_Occurred()) return nullptr;
        return PyObject_Vectorcall(cls, values, N, nullptr);
    }

    int visit(auto&& f) {
        if (int rc = visit_refs(f, type_, init_, empty_args_, init_name_)) return rc;
        for (Ref& name : names_)
            if (int rc = f(name)) return rc;
        return 0;
    }

private:
    // Whether `cls` is still the class made here with the generated
    // __init__.  The interpreter gives a class a new version tag, never one
    // it has used before, whenever anything in it or its bases is assigned
    // or deleted, so an unchanged non-zero tag spares looking __init__ up
    // again.
    bool is_ours(PyObject* cls) {
        if (cls != type_.get() || !init_) return false;
        PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(cls);
        if (Py_TYPE(cls) != &PyType_Type || tp->tp_new != new_) return false;
        const unsigned int version = tp->tp_version_tag;
        if (version != 0 && version == version_) return true;
        if (PyDict_GetItemWithError(tp->tp_dict, init_name_.get()) != init_.get()) return false;
        version_ = version;
        return true;
    }

    Ref type_, init_, empty_args_, init_name_;
    Ref names_[N];
    newfunc new_ = nullptr;
    unsigned int version_ = 0;
};

}  // namespace capi
