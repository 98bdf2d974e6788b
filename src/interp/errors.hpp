// Raising and handling exceptions in the interpreter's own words.
#pragma once

#include "base.hpp"

#include <utility>

namespace interp {

// The ValueError of `a, b = value` for a value of `got` items.
inline void raise_unpack_count(Py_ssize_t expected, Py_ssize_t got) {
    if (got < expected)
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)",
                     expected, got);
    else
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
}

// Raises KeyError(key) as dict lookups build it (the key wrapped in a tuple,
// so that a tuple key is not taken for the argument list); returns nullptr.
inline PyObject* key_error(PyObject* key) {
    Ref args = steal(PyTuple_Pack(1, key));
    if (args) PyErr_SetObject(PyExc_KeyError, args.get());
    return nullptr;
}

// Clears the exception being raised when it is one of `kinds` and says
// whether it did; anything else stays set.
template <class... Kinds>
bool clear_if(Kinds... kinds) {
    if (!(PyErr_ExceptionMatches(kinds) || ...)) return false;
    PyErr_Clear();
    return true;
}

// The exception being raised, taken out of the thread state, and put back.
inline Ref take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return steal(value);
#endif
}

inline void restore_exception(Ref exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release());
#else
    PyObject* value = exc.release();
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value,
                  PyException_GetTraceback(value));
#endif
}

// The end of `try: ... finally: ...`: `raised` is what the body raised
// (taken with take_exception; empty when it succeeded) and `cleaned` whether
// the finally part succeeded (when not, its exception is set).  As the
// interpreter does, an exception from the finally part has the body's as its
// context; else the body's is raised again.  True when neither raised.
inline bool end_finally(Ref raised, bool cleaned) {
    if (!cleaned) {
        if (raised) {
            Ref exc = take_exception();
            PyException_SetContext(exc.get(), raised.release());
            restore_exception(std::move(exc));
        }
        return false;
    }
    if (raised) {
        restore_exception(std::move(raised));
        return false;
    }
    return true;
}

}  // namespace interp
