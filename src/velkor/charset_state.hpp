// velkor.charset: the module's state, read by every part of the module.
//
// The parts (charset_*.hpp that hold the module's own code) are the one
// translation unit's, charset.cpp's, and their functions are what that
// file's own are: of internal linkage and not declared inline, so that the
// compiler weighs them as it did when they were one file.  With external
// linkage it no longer folded decode_items and Decoder::run into
// decode_impl (a short decode_ctc ran 4.6% more instructions); declared
// inline, it folded in what runs once in many calls (the tables' making),
// and short decodes ran 5% longer on as many instructions.
#pragma once

#include "charset_tables.hpp"
#include "capi/capi.hpp"
#include "interp/errors.hpp"
#include "interp/nogil.hpp"
#include "core/ctc.hpp"
#include "interp/critical.hpp"

#include <optional>

namespace velkor::charset {
namespace {

using capi::Ref;
namespace ctc = core::ctc;

// Code point to value, made from `stoi` (charset.cpp, with the encoding).
struct EncodeTable;

// Interned strs are spelt str_ and what they hold.
struct State : capi::ModuleState<State> {
    Ref os;  // the module
    Ref str_charset, str_stoi, str_itos, str_from_file;
    Ref str_path, str_join, str_charset_txt, str_empty;
    Ref str_array, str_numpy, str_ndarray;
    Ref str_blank, str_labels, str___new__, str___dlpack__, str___dlpack_device__;
    Ref blank_default;  // the class's `blank`, BLANK's int

    int visit(auto&& f) { return capi::visit_refs(f, os, blank_default); }
    DictStamps stamps;
    DictCache<EncodeTable> enc;
    DictCache<ctc::DecodeTable> dec;
    DictCache<ctc::LabelTable> labels;

    void clear() {
        enc.clear();
        dec.clear();
        labels.clear();
        stamps.stop();
    }
};

constexpr capi::Interned<State> interned[] = {
    {&State::str_charset, "charset"},  {&State::str_stoi, "stoi"},
    {&State::str_itos, "itos"},        {&State::str_from_file, "from_file"},
    {&State::str_path, "path"},        {&State::str_join, "join"},
    {&State::str_charset_txt, "charset.txt"}, {&State::str_empty, ""},
    {&State::str_array, "array"}, {&State::str_numpy, "numpy"},
    {&State::str_ndarray, "ndarray"}, {&State::str_blank, "blank"},
    {&State::str_labels, "labels"}, {&State::str___new__, "__new__"},
    {&State::str___dlpack__, "__dlpack__"}, {&State::str___dlpack_device__, "__dlpack_device__"},
};

Ref getattr(PyObject* o, const Ref& name) {
    return capi::steal(PyObject_GetAttr(o, name.get()));
}

using interp::key_error;

// The class index of the tokenizer's blank: the class's `blank` (BLANK)
// unless from_labels recorded another in the instance.
inline std::optional<int64_t> blank_of(State& st, PyObject* self) {
    Ref v = getattr(self, st.str_blank);
    if (!v) return std::nullopt;
    if (PyLong_CheckExact(v.get()) && v.get() == st.blank_default.get()) return 0;
    int overflow = 0;
    const long long b = PyLong_Check(v.get()) ? PyLong_AsLongLongAndOverflow(v.get(), &overflow) : -1;
    if (!PyLong_Check(v.get()) || overflow || b < 0) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_TypeError, "the tokenizer's blank must be a class index, not %R",
                         v.get());
        return std::nullopt;
    }
    return static_cast<int64_t>(b);
}

// Work over `n` items long enough to answer signals (running Python code
// meanwhile) takes a share in its table.
Hold hold_for(size_t n) { return n >= interp::kPollSteps ? Hold::yes : Hold::no; }

}  // namespace
}  // namespace velkor::charset
