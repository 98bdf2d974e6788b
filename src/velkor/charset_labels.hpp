// velkor.charset: tokenizers made from a model's labels, one text a class.
//
// `Tokenizer.from_labels` records the labels and the blank's index in the
// instance beside the three attributes every tokenizer has; its `itos` maps
// every class but the blank to its label (any str, "" for a class that
// emits nothing), which is what the decoders and the beam search read.
#pragma once

#include "charset_state.hpp"
#include "interp/object.hpp"
#include "interp/str.hpp"
#include "interp/str_builder.hpp"
#include "core/charset.hpp"

#include <optional>
#include <vector>

namespace velkor::charset {
namespace {

// The number of classes: that of the labels from_labels recorded, else
// (the class's `labels`, None) the characters of `charset` and the blank.  nullopt with the exception set.
inline std::optional<size_t> class_count(State& st, PyObject* self) {
    Ref labels = getattr(self, st.str_labels);
    if (!labels) return std::nullopt;
    if (labels.get() != Py_None) {
        const Py_ssize_t n = PyObject_Size(labels.get());
        if (n < 0) return std::nullopt;
        return static_cast<size_t>(n);
    }
    Ref charset = getattr(self, st.str_charset);
    if (!charset) return std::nullopt;
    const Py_ssize_t n = PyObject_Size(charset.get());
    if (n < 0) return std::nullopt;
    // len() may be PY_SSIZE_T_MAX for a charset object of the caller's.
    return static_cast<size_t>(n) + 1;
}

inline PyObject* from_labels(PyObject* module, PyObject* cls, PyObject* labels_obj,
                             PyObject* blank_obj) {
    State& st = State::of(module);
    Ref labels = capi::steal(PySequence_Tuple(labels_obj));
    if (!labels) return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(labels.get());
    Ref blank_index = capi::steal(PyNumber_Index(blank_obj));
    if (!blank_index) return nullptr;
    Py_ssize_t blank = PyNumber_AsSsize_t(blank_index.get(), nullptr);
    if (blank == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        blank = PY_SSIZE_T_MIN;
    }
    if (n == 0) {
        PyErr_SetString(PyExc_ValueError, "labels is empty: a model has at least the blank class");
        return nullptr;
    }
    if (blank < -n || blank >= n) {
        PyErr_Format(PyExc_ValueError, "blank is %S, outside -%zd..%zd for %zd labels",
                     blank_index.get(), n, n - 1, n);
        return nullptr;
    }
    if (blank < 0) blank += n;
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* l = PyTuple_GET_ITEM(labels.get(), k);
        if (!PyUnicode_Check(l)) {
            PyErr_Format(PyExc_TypeError, "labels[%zd] must be a str, not %.200s", k,
                         Py_TYPE(l)->tp_name);
            return nullptr;
        }
    }
    // Plain strs: a subclass of str may compare and hash as it likes, and
    // its value is what its characters are.
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* l = PyTuple_GET_ITEM(labels.get(), k);
        if (PyUnicode_CheckExact(l)) continue;
        Ref plain = capi::steal(PyUnicode_FromKindAndData(
            PyUnicode_KIND(l), PyUnicode_DATA(l), PyUnicode_GET_LENGTH(l)));
        if (!plain) return nullptr;
        Ref copy = capi::steal(PyTuple_New(n));
        if (!copy) return nullptr;
        for (Py_ssize_t j = 0; j < n; ++j)
            PyTuple_SET_ITEM(copy.get(), j,
                             j == k ? plain.copy().release()
                                    : capi::borrow(PyTuple_GET_ITEM(labels.get(), j)).release());
        labels = std::move(copy);
    }

    Ref stoi = capi::steal(PyDict_New());
    Ref itos = capi::steal(PyDict_New());
    if (!stoi || !itos) return nullptr;
    interp::StrBuilder chars;
    std::vector<bool> seen;
    interp::Yielding work;
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (k == blank) continue;
        PyObject* l = PyTuple_GET_ITEM(labels.get(), k);
        Ref index = capi::steal(PyLong_FromSsize_t(k));
        if (!index || PyDict_SetItem(itos.get(), index.get(), l) < 0) return nullptr;
        if (PyUnicode_GET_LENGTH(l) > 0) {
            // A repeated label is two classes emitting one text; the first
            // is the one encode() gives.
            const int has = PyDict_Contains(stoi.get(), l);
            if (has < 0 || (!has && PyDict_SetItem(stoi.get(), l, index.get()) < 0)) return nullptr;
        }
        for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(l); ++i) {
            const Py_UCS4 c = PyUnicode_READ_CHAR(l, i);
            if (c >= seen.size()) seen.resize(static_cast<size_t>(c) + 1, false);
            if (seen[c]) continue;
            seen[c] = true;
            chars.push(c);
        }
        if (!work.step()) return nullptr;
    }
    Ref charset = capi::steal(chars.finish(st.str_empty.get()));
    Ref self = charset ? capi::steal(PyObject_CallMethodOneArg(cls, st.str___new__.get(), cls))
                       : Ref();
    if (!self) return nullptr;
    Ref blank_value = capi::steal(PyLong_FromSsize_t(blank));
    if (!blank_value || PyObject_SetAttr(self.get(), st.str_charset.get(), charset.get()) < 0 ||
        PyObject_SetAttr(self.get(), st.str_stoi.get(), stoi.get()) < 0 ||
        PyObject_SetAttr(self.get(), st.str_itos.get(), itos.get()) < 0 ||
        PyObject_SetAttr(self.get(), st.str_labels.get(), labels.get()) < 0 ||
        PyObject_SetAttr(self.get(), st.str_blank.get(), blank_value.get()) < 0)
        return nullptr;
    return self.release();
}

constexpr const char* kFromLabelsDoc =
    "A tokenizer for a model whose class i emits the text labels[i].\n"
    "\n"
    "*labels* is a sequence of strs, one a class: one character, several, or \"\"\n"
    "for a class that emits nothing (a model's special tokens).  Class *blank*\n"
    "is the CTC blank (-1: the last class) and its label is ignored.  A label\n"
    "given twice is two classes emitting the same text.  num_classes is\n"
    "len(labels); itos maps every class but the blank to its label, stoi each\n"
    "label but \"\" to its first class, charset holds the labels' characters.\n"
    "Every decoder and both beam searches drop the blank; a class emitting \"\"\n"
    "is silent as the blank is.  encode() reads a text one character at a time\n"
    "through stoi.\n"
    "\n"
    ">>> model = Tokenizer.from_labels([\"a\", \"b\", \"ch\", \"\", \"-\"], blank=-1)\n"
    ">>> model.num_classes, model.blank\n"
    "(5, 4)\n"
    ">>> model.decode_ctc([2, 2, 4, 2, 3, 0, 0, 1])\n"
    "'chchab'\n";

}  // namespace
}  // namespace velkor::charset
