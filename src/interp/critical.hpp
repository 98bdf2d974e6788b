// Reading objects that another thread may change at any moment.
//
// With the GIL, nothing changes under a C loop that runs no Python code.
// Without it (free-threaded builds, Py_GIL_DISABLED), a list or dict may be
// changed by another thread between any two reads: what is read by borrowed
// pointer is read under the object's critical section, and what outlives
// the section is held by a new reference.  On builds with the GIL the
// sections cost nothing.
#pragma once

#include "base.hpp"

namespace interp {

// The object's per-object lock for one scope, as the interpreter's own
// container code takes it.  A section is suspended while the thread waits
// for something else (another lock, the interpreter's stop-the-world), so it
// makes a stretch of plain reads atomic, not a stretch that runs Python code.
class CriticalSection {
public:
#ifdef Py_GIL_DISABLED
    explicit CriticalSection(PyObject* o) { PyCriticalSection_Begin(&cs_, o); }
    ~CriticalSection() { PyCriticalSection_End(&cs_); }
#else
    explicit CriticalSection(PyObject*) {}
#endif
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

private:
#ifdef Py_GIL_DISABLED
    PyCriticalSection cs_;
#endif
};

// Item i of an exact list as a new reference, or an empty Ref with no error
// set when the list is now shorter: a loop over a list that another thread
// shrinks ends where a Python `for` over it would.
inline Ref list_item(PyObject* list, Py_ssize_t i) {
#ifdef Py_GIL_DISABLED
    PyObject* item = PyList_GetItemRef(list, i);
    if (!item) PyErr_Clear();  // only an IndexError: i is in range of the type
    return steal(item);
#else
    if (i >= PyList_GET_SIZE(list)) return {};
    return borrow(PyList_GET_ITEM(list, i));
#endif
}

// An item read from a list for a use that runs no Python code: borrowed
// where the GIL keeps everyone else out meanwhile, held by a new reference
// where another thread could drop it (GIL off).  Empty, with no error set,
// past the list's end.
#ifdef Py_GIL_DISABLED
using Peeked = Ref;
inline Peeked peek_item(PyObject* list, Py_ssize_t i) { return list_item(list, i); }
#else
class Peeked {
public:
    explicit Peeked(PyObject* p) : p_(p) {}
    PyObject* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_;
};
inline Peeked peek_item(PyObject* list, Py_ssize_t i) {
    return Peeked(i < PyList_GET_SIZE(list) ? PyList_GET_ITEM(list, i) : nullptr);
}
#endif

// d[key] as a new reference; an empty Ref with no error when it is missing.
inline Ref dict_item(PyObject* d, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* v = nullptr;
    if (PyDict_GetItemRef(d, key, &v) < 0) return {};
    return steal(v);
#else
    return borrow(PyDict_GetItemWithError(d, key));
#endif
}

}  // namespace interp
