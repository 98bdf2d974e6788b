// Reading a whole text file as Python code would.
#pragma once

#include "interp/critical.hpp"
#include "interp/errors.hpp"
#include "interp/object.hpp"
#include "interp/base.hpp"

namespace velkor::charset {

using capi::Ref;
using capi::steal;

// The text of the file at `path`, as
//
//     f = open(path, encoding=encoding)
//     try:
//         text = f.read()
//     finally:
//         f.close()
//
// would give it, open() being the builtin of the calling code as a Python
// body would find it.  A failing close reports the read error as its
// context, and read() must give a str.  Not for hot paths: the names are
// made at each call.
inline Ref read_text(PyObject* path, const char* encoding) {
    Ref name_open = interp::intern("open");
    if (!name_open) return {};
    PyObject* builtins = PyEval_GetBuiltins();
    Ref open_ref = builtins ? interp::dict_item(builtins, name_open.get()) : Ref();
    if (!open_ref) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name_open.get());
        return {};
    }
    PyObject* open = open_ref.get();
    Ref enc = steal(PyUnicode_FromString(encoding));
    Ref kw = enc ? steal(Py_BuildValue("(s)", "encoding")) : Ref();
    Ref name_read = kw ? interp::intern("read") : Ref();
    Ref name_close = name_read ? interp::intern("close") : Ref();
    if (!name_close) return {};
    PyObject* open_args[] = {path, enc.get()};
    Ref file = steal(PyObject_Vectorcall(open, open_args, 1, kw.get()));
    if (!file) return {};

    Ref text = steal(PyObject_CallMethodNoArgs(file.get(), name_read.get()));
    Ref pending = text ? Ref() : interp::take_exception();
    Ref closed = steal(PyObject_CallMethodNoArgs(file.get(), name_close.get()));
    if (!interp::end_finally(std::move(pending), static_cast<bool>(closed))) return {};
    if (!PyUnicode_Check(text.get())) {
        PyErr_Format(PyExc_TypeError, "read() should have returned a str object, not '%s'",
                     interp::type_name(text.get()));
        return {};
    }
    return text;
}

}  // namespace velkor::charset
