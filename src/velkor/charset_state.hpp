// velkor.charset: the module's state, read by every part of the module.
#pragma once

#include "charset_tables.hpp"
#include "capi/capi.hpp"
#include "interp/errors.hpp"
#include "core/ctc.hpp"

namespace velkor::charset {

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
    DictStamps stamps;
    DictCache<EncodeTable> enc;
    DictCache<ctc::DecodeTable> dec;

    int visit(auto&& f) { return capi::visit_refs(f, os); }
    void clear() {
        enc.clear();
        dec.clear();
        stamps.stop();
    }
};

constexpr capi::Interned<State> interned[] = {
    {&State::str_charset, "charset"},  {&State::str_stoi, "stoi"},
    {&State::str_itos, "itos"},        {&State::str_from_file, "from_file"},
    {&State::str_path, "path"},        {&State::str_join, "join"},
    {&State::str_charset_txt, "charset.txt"}, {&State::str_empty, ""},
    {&State::str_array, "array"}, {&State::str_numpy, "numpy"},
    {&State::str_ndarray, "ndarray"},
};

inline Ref getattr(PyObject* o, const Ref& name) {
    return capi::steal(PyObject_GetAttr(o, name.get()));
}

using interp::key_error;

}  // namespace velkor::charset
