// Typed parameters: what an implementation may take in place of a borrowed
// `PyObject*`, converted and checked as the call is bound.
//
//     PyObject* search(PyObject* module, PyObject* data, capi::AtLeastOne width,
//                      capi::OptionalAtLeastOne top_k, capi::Workers workers);
//
// Each type converts its argument the one way every function of ours does,
// with the interpreter's error texts, which name the parameter (or the
// function) as the table does: the texts are written here and nowhere else.
// Arguments convert in the order of the parameters, before the body runs; a
// failed conversion leaves its exception set and the body is not called.
//
// A type of this kind is default-constructible and has
//
//     static bool convert(PyObject* arg, const capi::ArgName& where, T& out);
//
// which is false exactly when it raised.
#pragma once

#include "ref.hpp"

#include <cmath>
#include <concepts>
#include <cstddef>
#include <optional>

namespace capi {

// Whose argument is converted: for the error texts.
struct ArgName {
    const char* function;
    const char* param;
};

template <class T>
concept Converter = std::default_initializable<T> &&
                    requires(PyObject* o, const ArgName& where, T& out) {
                        { T::convert(o, where, out) } -> std::same_as<bool>;
                    };

// An integer argument as operator.index() gives it (the interpreter's
// TypeError for anything else): `out` clamped to Py_ssize_t, `k` the int
// itself, which an error text shows as given rather than where it was
// clamped.
inline bool index_of(PyObject* o, Ref& k, Py_ssize_t& out) {
    k = steal(PyNumber_Index(o));
    if (!k) return false;
    out = PyNumber_AsSsize_t(k.get(), nullptr);
    return !(out == -1 && PyErr_Occurred());
}

// An int, at least 1.
struct AtLeastOne {
    size_t value = 1;

    static bool convert(PyObject* o, const ArgName& where, AtLeastOne& out) {
        Ref k;
        Py_ssize_t v;
        if (!index_of(o, k, v)) return false;
        if (v < 1) {
            PyErr_Format(PyExc_ValueError, "%s must be at least 1, not %S", where.param,
                         k.get());
            return false;
        }
        out.value = static_cast<size_t>(v);
        return true;
    }
};

// None, or an int at least 1.
struct OptionalAtLeastOne {
    std::optional<size_t> value;

    size_t value_or(size_t otherwise) const { return value.value_or(otherwise); }

    static bool convert(PyObject* o, const ArgName& where, OptionalAtLeastOne& out) {
        if (o == Py_None) {
            out.value.reset();
            return true;
        }
        Ref k;
        Py_ssize_t v;
        if (!index_of(o, k, v)) return false;
        if (v < 1) {
            PyErr_Format(PyExc_ValueError, "%s must be at least 1 or None, not %S", where.param,
                         k.get());
            return false;
        }
        out.value = static_cast<size_t>(v);
        return true;
    }
};

// How many threads may share the work: -1 for one on each processor this
// process may use (`every`, which the work resolves), else at least 1.
struct Workers {
    static constexpr size_t every = 0;
    size_t count = 1;

    static bool convert(PyObject* o, const ArgName& where, Workers& out) {
        Ref k;
        Py_ssize_t v;
        if (!index_of(o, k, v)) return false;
        if (v == -1) {
            out.count = every;
            return true;
        }
        if (v < 1) {
            PyErr_Format(PyExc_ValueError, "%s must be -1 or at least 1, not %S", where.param,
                         k.get());
            return false;
        }
        out.count = static_cast<size_t>(v);
        return true;
    }
};

// A finite float, as the C API converts a number (`__float__`, else
// `__index__`; a str is not parsed).
struct FiniteFloat {
    double value = 0.0;

    static bool convert(PyObject* o, const ArgName& where, FiniteFloat& out) {
        double v;
        if (PyFloat_CheckExact(o)) {
            v = PyFloat_AS_DOUBLE(o);
        } else {
            v = PyFloat_AsDouble(o);
            if (v == -1.0 && PyErr_Occurred()) return false;
        }
        if (!std::isfinite(v)) {
            PyErr_Format(PyExc_ValueError, "%s must be a finite number, not %R", where.param, o);
            return false;
        }
        out.value = v;
        return true;
    }
};

// A str (or a subclass of it), borrowed.
struct Str {
    PyObject* str = nullptr;

    static bool convert(PyObject* o, const ArgName& where, Str& out) {
        if (!PyUnicode_Check(o)) {
            PyErr_Format(PyExc_TypeError, "%s() argument must be str, not %s", where.function,
                         Py_TYPE(o)->tp_name);
            return false;
        }
        out.str = o;
        return true;
    }
};

// A truth value, as `if arg:` reads it, given to the body as one of two
// values of an enum: `capi::Truth<Consensus::optional, Consensus::required>`.
template <auto IfFalse, auto IfTrue>
    requires std::same_as<decltype(IfFalse), decltype(IfTrue)>
struct Truth {
    decltype(IfFalse) value = IfFalse;

    static bool convert(PyObject* o, const ArgName&, Truth& out) {
        const int t = PyObject_IsTrue(o);
        if (t < 0) return false;
        out.value = t ? IfTrue : IfFalse;
        return true;
    }
};

}  // namespace capi
