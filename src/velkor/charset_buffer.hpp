// Reading objects through the buffer protocol where that is invisible.
#pragma once

#include "core/buffer_format.hpp"
#include "interp/base.hpp"

#include <cstddef>
#include <cstring>

namespace velkor::charset {

using capi::Ref;
using capi::steal;

// A buffer taken from an object, released when this goes.
class BufferView {
public:
    BufferView() = default;
    ~BufferView() {
        if (held_ && capi::detail::may_release()) PyBuffer_Release(&view_);
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    // False (the exporter's exception set) when `o` refuses.
    bool get(PyObject* o, int flags) {
        held_ = PyObject_GetBuffer(o, &view_, flags) == 0;
        return held_;
    }
    const Py_buffer& operator*() const { return view_; }
    const Py_buffer* operator->() const { return &view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// Whether `tp` is the very object `attr` of the module named `module_name`,
// if that module is imported already.  Nothing is imported and nothing
// raises: a module not imported or without the attribute answers false.
inline bool is_imported_type(PyTypeObject* tp, PyObject* module_name, PyObject* attr) {
    Ref module = steal(PyImport_GetModule(module_name));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    Ref type = steal(PyObject_GetAttr(module.get(), attr));
    if (!type) {
        PyErr_Clear();
        return false;
    }
    return type.get() == reinterpret_cast<PyObject*>(tp);
}

// The names iterates_as_buffer recognises types by, interned by the caller
// ("array", "numpy", "ndarray") so that a call makes none.
struct BufferTypeNames {
    PyObject* array;
    PyObject* numpy;
    PyObject* ndarray;
};

// Whether iterating `o` yields exactly its buffer's items as Python
// numbers, so that reading the buffer instead is invisible: memoryview,
// bytes, bytearray, and numpy's and array's arrays, recognised by identity
// with the types their (already imported) modules hold.
inline bool iterates_as_buffer(PyObject* o, const BufferTypeNames& names) {
    if (PyMemoryView_Check(o) || PyBytes_CheckExact(o) || PyByteArray_CheckExact(o)) return true;
    PyTypeObject* tp = Py_TYPE(o);
    const char* name = tp->tp_name;
    if (std::strcmp(name, "numpy.ndarray") == 0)
        return is_imported_type(tp, names.numpy, names.ndarray);
    if (std::strcmp(name, "array.array") == 0)
        return is_imported_type(tp, names.array, names.array);  // array.array
    return false;
}

// A memoryview iterates only single native items: an optional '@', one code
// of its native size, and the half float only from 3.12 on.  Any other view
// goes through iteration, which raises its own NotImplementedError.
inline bool memoryview_iterates(const Py_buffer& v) {
    return core::buffer_format::memoryview_iterates(
        v.format ? v.format : "B", static_cast<size_t>(v.itemsize), PY_VERSION_HEX >= 0x030C0000);
}

}  // namespace velkor::charset
