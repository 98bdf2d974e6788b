// Raising and handling exceptions in the interpreter's own words.
#pragma once

#include "base.hpp"

#include <cstdarg>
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

// Adds `note` (a str) to the exception being raised, as `e.add_note(note)`
// in an `except` that raises again would: what the caller can do about it,
// beside the type and text, which stay as they are.  Where it cannot be
// added (no note, no memory), the exception goes on without it.
inline void add_note(Ref note) {
    Ref exc = take_exception();
    if (!exc) return;
    Ref name = note ? steal(PyUnicode_FromString("add_note")) : Ref();
    Ref done = name ? steal(PyObject_CallMethodOneArg(exc.get(), name.get(), note.get())) : Ref();
    if (!done) PyErr_Clear();
    restore_exception(std::move(exc));
}

// The same, the note made by PyUnicode_FromFormat from `format` and the
// arguments (which may run code: %R, %S), while the exception is held
// aside.
inline void add_note(const char* format, ...) {
    Ref exc = take_exception();
    if (!exc) return;
    va_list va;
    va_start(va, format);
    Ref note = steal(PyUnicode_FromFormatV(format, va));
    va_end(va);
    PyErr_Clear();
    restore_exception(std::move(exc));
    add_note(std::move(note));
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
