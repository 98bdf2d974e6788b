// Everyday operations on objects, as the interpreter's own statements do them.
#pragma once

#include "critical.hpp"
#include "errors.hpp"
#include "base.hpp"

#include <cstring>
#include <optional>
#include <utility>

namespace interp {

// An interned str, for a name looked up at every call.
inline Ref intern(const char* s) { return steal(PyUnicode_InternFromString(s)); }

inline const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

// Whether two exact strs hold the same text.  A str is stored at the
// narrowest width its characters allow, so equal texts share a width.  The
// same str is equal to itself: the names and texts compared here are mostly
// interned, so the identity test answers most calls before the characters
// are looked at.
inline bool same_str(PyObject* a, PyObject* b) {
    if (a == b) return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    return n == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * PyUnicode_KIND(a)) ==
               0;
}

// `a == b` as an `if` takes it; -1 on error.  There is no identity shortcut
// in general (PyObject_RichCompareBool has one): the expression calls __eq__
// even on the same object, which a NaN or a class of the caller's may answer
// with False.  Two exact strs compare in place.
inline int equals(PyObject* a, PyObject* b) {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return same_str(a, b);
    Ref r = steal(PyObject_RichCompare(a, b, Py_EQ));
    return r ? PyObject_IsTrue(r.get()) : -1;
}

// len(o), with the interpreter's TypeError for an object without a length.
inline Py_ssize_t length(PyObject* o) {
    return PyUnicode_CheckExact(o) ? PyUnicode_GET_LENGTH(o) : PyObject_Length(o);
}

// `mapping.get(key)`, or `mapping.get(key, fallback)` for a non-null
// fallback; `get` is the interned method name.  A plain dict is read in
// place with the same result, and the value is owned at once: code that
// runs next may empty the mapping.
inline Ref mapping_get(PyObject* mapping, PyObject* key, PyObject* fallback, PyObject* get) {
    if (PyDict_CheckExact(mapping)) {
        if (Ref v = dict_item(mapping, key)) return v;
        if (PyErr_Occurred()) return {};
        return borrow(fallback ? fallback : Py_None);
    }
    PyObject* args[] = {mapping, key, fallback};
    return steal(PyObject_VectorcallMethod(
        get, args, (fallback ? 3 : 2) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `for item in seq: ...` with `f(item)` returning > 0 to go on, 0 to stop,
// < 0 on error.  An exact list or tuple is walked in place, its size read
// afresh for every item as its iterator does (code that f runs may change a
// list, and so may another thread), each item held while f runs.  Returns
// -1 on error, else 0.
template <class F>
int for_each_item(PyObject* seq, F&& f) {
#ifdef Py_GIL_DISABLED
    if (PyList_CheckExact(seq)) {
        for (Py_ssize_t i = 0;; ++i) {
            Ref item = list_item(seq, i);
            if (!item) return 0;
            const int r = f(item.get());
            if (r <= 0) return r < 0 ? -1 : 0;
        }
    }
    if (PyTuple_CheckExact(seq)) {
#else
    if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
#endif
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
            Ref item = borrow(PySequence_Fast_GET_ITEM(seq, i));
            const int r = f(item.get());
            if (r <= 0) return r < 0 ? -1 : 0;
        }
        return 0;
    }
    Ref it = steal(PyObject_GetIter(seq));
    if (!it) return -1;
    while (Ref item = steal(PyIter_Next(it.get()))) {
        const int r = f(item.get());
        if (r <= 0) return r < 0 ? -1 : 0;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// `a, b, ... = value` into `out[0..n)`, with the interpreter's errors for
// anything that does not unpack into exactly n values.
inline bool unpack(PyObject* value, Ref* out, Py_ssize_t n) {
    if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == n) {
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = borrow(PyTuple_GET_ITEM(value, i));
        return true;
    }
    if (PyList_CheckExact(value)) {
        // Length and items read as one, whatever other threads do.
        CriticalSection cs(value);
        if (PyList_GET_SIZE(value) == n) {
            for (Py_ssize_t i = 0; i < n; ++i) out[i] = borrow(PyList_GET_ITEM(value, i));
            return true;
        }
    }
    Ref it = steal(PyObject_GetIter(value));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value)->tp_iter == nullptr &&
            !PySequence_Check(value)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         type_name(value));
        }
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        out[i] = steal(PyIter_Next(it.get()));
        if (!out[i]) {
            if (!PyErr_Occurred()) raise_unpack_count(n, i);
            return false;
        }
    }
    if (Ref extra = steal(PyIter_Next(it.get()))) {
        raise_unpack_count(n, n + 1);
        return false;
    }
    return !PyErr_Occurred();
}

// `a, b, ... = value` into the Refs given.
template <class... R>
bool unpack(PyObject* value, Ref& first, R&... rest) {
    Ref out[1 + sizeof...(R)];
    if (!unpack(value, out, 1 + sizeof...(R))) return false;
    Ref* next = out;
    first = std::move(*next++);
    ((rest = std::move(*next++)), ...);
    return true;
}

inline PyObject* as_ptr(PyObject* o) { return o; }
inline PyObject* as_ptr(const Ref& r) { return r.get(); }

// (a, b, ...) of borrowed objects or Refs; every item must be non-null.
// Filled in place: PyTuple_Pack walks a va_list, which costs a small call
// more than the tuple itself.
template <class... T>
Ref tuple(const T&... items) {
    Ref t = steal(PyTuple_New(sizeof...(T)));
    if (!t) return t;
    [[maybe_unused]] Py_ssize_t i = 0;
    (PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(as_ptr(items))), ...);
    return t;
}

// A module global, read from the module's dict at the time of the call so that
// callers may rebind it; NameError in the interpreter's words when absent.
inline Ref global(PyObject* module, PyObject* name) {
    Ref v = dict_item(PyModule_GetDict(module), name);
    if (!v && !PyErr_Occurred()) {
        // As a function defined in the module would: the builtins come next.
        PyObject* builtins = PyEval_GetBuiltins();
        if (builtins) v = dict_item(builtins, name);
        if (!v && !PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return v;
}

// `module.attr` read now.  On a plain module the attribute is its dict entry
// (the module type itself has none of our names), read without the generic
// attribute machinery.
inline Ref attr_of(PyObject* obj, PyObject* attr) {
    if (PyModule_CheckExact(obj)) {
        if (Ref v = dict_item(PyModule_GetDict(obj), attr)) return v;
        if (PyErr_Occurred()) return {};
    }
    return steal(PyObject_GetAttr(obj, attr));
}

// `name.attr` in the module's own code, where `name` is one of its globals
// (another module it imported, say): both read now, so that callers may
// rebind either.
inline Ref global_attr(PyObject* module, PyObject* name, PyObject* attr) {
    Ref holder = global(module, name);
    return holder ? attr_of(holder.get(), attr) : Ref();
}

// `fn(args...)`.
template <class... A>
Ref call(PyObject* fn, A*... args) {
    PyObject* argv[] = {args...};
    return steal(PyObject_Vectorcall(fn, argv, sizeof...(A), nullptr));
}

// `name.attr(args...)`, as global_attr reads it.
template <class... A>
Ref call_global_attr(PyObject* module, PyObject* name, PyObject* attr, A*... args) {
    Ref fn = global_attr(module, name, attr);
    return fn ? call(fn.get(), args...) : Ref();
}

// The truth of `o` as a bool object, or empty on error.
inline Ref truth(PyObject* o) {
    const int t = PyObject_IsTrue(o);
    return t < 0 ? Ref() : borrow(t ? Py_True : Py_False);
}

}  // namespace interp
