// Frozen data classes made from C++ (merge's MergeResult, fusion's Fused),
// and their instances built without the call protocol.
#pragma once

#include "capi/class.hpp"
#include "capi/module.hpp"
#include "interp/object.hpp"
#include "interp/base.hpp"

#include <atomic>
#include <cstddef>
#include <utility>

namespace interp {

using capi::borrow;
using capi::Ref;
using capi::steal;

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
        init_name_ = empty_args_ ? interp::intern("__init__") : Ref();
        Ref annotations = init_name_ ? steal(PyDict_New()) : Ref();
        Ref ns = annotations ? steal(PyDict_New()) : Ref();
        if (!ns || PyDict_SetItemString(ns.get(), "__annotations__", annotations.get()) < 0)
            return {};
        for (size_t i = 0; i < N; ++i) {
            names_[i] = interp::intern(fields[i].name);
            Ref text = names_[i] ? steal(PyUnicode_FromString(fields[i].annotation)) : Ref();
            if (!text || PyDict_SetItem(annotations.get(), names_[i].get(), text.get()) < 0)
                return {};
            if (!fields[i].default_text) continue;
            Ref value = steal(PyUnicode_FromString(fields[i].default_text));
            if (!value || PyDict_SetItem(ns.get(), names_[i].get(), value.get()) < 0) return {};
        }
        Ref bases = interp::tuple(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
        Ref plain = bases ? capi::make_type(module, name, bases.get(), ns.get()) : Ref();
        Ref args = plain ? interp::tuple(plain) : Ref();
        Ref kwargs = args ? steal(Py_BuildValue("{sO}", "frozen", Py_True)) : Ref();
        Ref cls = kwargs ? steal(PyObject_Call(dataclass, args.get(), kwargs.get())) : Ref();
        if (!cls) return {};
        if (!PyType_Check(cls.get())) {
            PyErr_SetString(PyExc_TypeError, "dataclass() did not return a class");
            return {};
        }
        PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(cls.get());
        Ref init_ref = interp::dict_item(tp->tp_dict, init_name_.get());
        PyObject* init = init_ref.get();
        if (!init && PyErr_Occurred()) return {};
        const int generated = init ? is_generated_init(init) : 0;
        if (generated < 0) return {};
        type_ = cls.copy();
        if (generated) {
            init_ = borrow(init);
            code_ = borrow(PyFunction_GET_CODE(init));
            cell_ = borrow(PyTuple_GET_ITEM(PyFunction_GET_CLOSURE(init), 0));
        }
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
        if (int rc = capi::visit_refs(f, type_, init_, code_, cell_, empty_args_, init_name_))
            return rc;
        for (Ref& name : names_)
            if (int rc = f(name)) return rc;
        return 0;
    }

private:
    // Whether `init` is what dataclass(frozen=True) generates for these
    // fields, so that setting the fields is all that calling it does: a plain
    // function of (self, *fields) whose one free variable holds `object` and
    // which names nothing but `__setattr__`, its parameters and the field
    // names.  A dataclasses patched or replaced before the import (a wrapping
    // __init__, a __post_init__ to call, plain assignments) fails one of
    // these, and its class is then always called.  -1 on error.
    int is_generated_init(PyObject* init) {
        if (!PyFunction_Check(init)) return 0;
        PyObject* closure = PyFunction_GET_CLOSURE(init);
        if (!closure || !PyTuple_Check(closure) || PyTuple_GET_SIZE(closure) != 1) return 0;
        PyObject* cell = PyTuple_GET_ITEM(closure, 0);
        if (!PyCell_Check(cell) || PyCell_GET(cell) != reinterpret_cast<PyObject*>(&PyBaseObject_Type))
            return 0;
        PyObject* code = PyFunction_GET_CODE(init);
        const auto* co = reinterpret_cast<const PyCodeObject*>(code);
        if (co->co_argcount != static_cast<int>(N) + 1 || co->co_posonlyargcount != 0 ||
            co->co_kwonlyargcount != 0 || (co->co_flags & (CO_VARARGS | CO_VARKEYWORDS)) != 0)
            return 0;
        Ref params = steal(PyTuple_New(N + 1));
        if (!params) return -1;
        Ref self = interp::intern("self");
        if (!self) return -1;
        PyTuple_SET_ITEM(params.get(), 0, self.release());
        for (size_t i = 0; i < N; ++i)
            PyTuple_SET_ITEM(params.get(), static_cast<Py_ssize_t>(i) + 1, names_[i].copy().release());
        Ref free_name = interp::intern("__dataclass_builtins_object__");
        Ref free_vars = free_name ? interp::tuple(free_name) : Ref();
        Ref setattr_name = free_vars ? interp::intern("__setattr__") : Ref();
        Ref used_names = setattr_name ? interp::tuple(setattr_name) : Ref();
        if (!used_names) return -1;
        const std::pair<const char*, PyObject*> expected[] = {
            {"co_varnames", params.get()}, {"co_freevars", free_vars.get()},
            {"co_names", used_names.get()}};
        for (const auto& [attr, want] : expected) {
            Ref got = steal(PyObject_GetAttrString(code, attr));
            if (!got) return -1;
            if (!PyTuple_CheckExact(got.get())) return 0;
            const int same = PyObject_RichCompareBool(got.get(), want, Py_EQ);
            if (same <= 0) return same;
        }
        Ref consts = steal(PyObject_GetAttrString(code, "co_consts"));
        if (!consts) return -1;
        if (!PyTuple_CheckExact(consts.get())) return 0;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
            PyObject* c = PyTuple_GET_ITEM(consts.get(), i);
            if (c == Py_None) continue;
            if (!PyUnicode_CheckExact(c)) return 0;
            bool field = false;
            for (const Ref& name : names_) field = field || interp::same_str(c, name.get());
            if (!field) return 0;
        }
        return 1;
    }

    // Whether `cls` is still the class made here with the generated
    // __init__, unchanged in place (its code and the `object` it calls).  The
    // interpreter gives a class a new version tag, never one it has used
    // before, whenever anything in it or its bases is assigned or deleted,
    // so an unchanged non-zero tag spares looking __init__ up again.
    //
    // Another thread may rebind any of these at any moment where the GIL is
    // off: each is read once, as one word, and only compared.
    bool is_ours(PyObject* cls) {
        if (cls != type_.get() || !init_) return false;
        PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(cls);
        if (Py_TYPE(cls) != &PyType_Type || word(tp->tp_new) != new_) return false;
        auto* init = reinterpret_cast<PyFunctionObject*>(init_.get());
        auto* cell = reinterpret_cast<PyCellObject*>(cell_.get());
        if (word(init->func_code) != code_.get() ||
            word(cell->ob_ref) != reinterpret_cast<PyObject*>(&PyBaseObject_Type))
            return false;
        const unsigned int version = word(tp->tp_version_tag);
        if (version != 0 && version == version_.load(std::memory_order_relaxed)) return true;
        Ref now = interp::dict_item(tp->tp_dict, init_name_.get());
        if (now.get() != init_.get()) return false;
        version_.store(version, std::memory_order_relaxed);
        return true;
    }

    template <class T>
    static T word(T& field) {
        return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
    }

    Ref type_, init_, code_, cell_, empty_args_, init_name_;
    Ref names_[N];
    newfunc new_ = nullptr;
    std::atomic<unsigned int> version_{0};
};

}  // namespace interp
