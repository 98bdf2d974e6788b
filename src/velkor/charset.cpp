// velkor.charset: the character set and the CTC tokenizer.
//
// `Tokenizer` is an ordinary class made by type(); its methods are native
// functions that read the instance's `charset`, `stoi` and `itos` attributes
// at every call, so an instance behaves exactly like one whose dictionaries
// are consulted element by element.  Speed comes from tables derived from
// those dictionaries (code point to value, index to code point), trusted
// only while the dictionary is provably unchanged, and from reading lists,
// tuples and numeric buffers in place.
#include "charset_buffer.hpp"
#include "capi/capi.hpp"
#include "interp/interp.hpp"
#include "charset_tables.hpp"
#include "interp/nogil.hpp"
#include "interp/str_builder.hpp"
#include "charset_text_file.hpp"
#include "interp/workers.hpp"
#include "core/buffer_format.hpp"
#include "core/charset.hpp"
#include "core/ctc.hpp"
#include "core/ctc_beam.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkor::charset {
namespace {

using interp::kStretch;
using capi::Ref;
namespace ctc = core::ctc;
namespace buf = core::buffer_format;

// ---------------------------------------------------------------------------
// Tables derived from one dictionary in one state.

// stoi: code point to the value object (owned), through 256-entry pages.
struct EncodeTable {
    std::vector<int32_t> page_of;  // code point >> 8 to page number, -1 for none
    std::vector<std::array<Ref, 256>> pages;

    PyObject* find(Py_UCS4 c) const {
        const size_t pg = c >> 8;
        if (pg >= page_of.size()) return nullptr;
        const int32_t i = page_of[pg];
        return i < 0 ? nullptr : pages[static_cast<size_t>(i)][c & 0xFF].get();
    }
};

// A table is exact only where a lookup in it answers as the dictionary
// would.  Keys that are exact str compare by value, so the lookup of a
// one-character str finds precisely the key with that code point; any other
// kind of key could claim equality through code of its own.  Values are
// returned as they are, so they are kept only when they are plain ints,
// which cannot take part in reference cycles.
std::shared_ptr<const EncodeTable> build_encode_table(PyObject* stoi) {
    auto t = std::make_shared<EncodeTable>();
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(stoi, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || !PyLong_CheckExact(value)) return nullptr;
        if (PyUnicode_GET_LENGTH(key) != 1) continue;  // never equal to one character
        const Py_UCS4 c = PyUnicode_READ_CHAR(key, 0);
        const size_t pg = c >> 8;
        if (pg >= t->page_of.size()) t->page_of.resize(pg + 1, -1);
        if (t->page_of[pg] < 0) {
            t->page_of[pg] = static_cast<int32_t>(t->pages.size());
            t->pages.emplace_back();
        }
        t->pages[static_cast<size_t>(t->page_of[pg])][c & 0xFF] = capi::borrow(value);
    }
    return t;
}

// itos: index to code point, dense.  Exact int keys compare by value; the
// values must be exact one-character strs so that joining them is writing
// their code points.  Key 0 is the blank, never looked up.
std::shared_ptr<const ctc::DecodeTable> build_decode_table(PyObject* itos) {
    const Py_ssize_t n = PyDict_GET_SIZE(itos);
    long long top = 0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(itos, &pos, &key, &value)) {
        if (!PyLong_CheckExact(key) || !PyUnicode_CheckExact(value) ||
            PyUnicode_GET_LENGTH(value) != 1)
            return nullptr;
        int overflow = 0;
        const long long k = PyLong_AsLongLongAndOverflow(key, &overflow);
        if (overflow || k < 0) return nullptr;
        if (k > top) top = k;
    }
    // A sparse key set is not worth a dense table.
    if (top > 2 * static_cast<long long>(n) + 1024) return nullptr;
    auto t = std::make_shared<ctc::DecodeTable>(static_cast<size_t>(top));
    pos = 0;
    while (PyDict_Next(itos, &pos, &key, &value)) {
        const long long k = PyLong_AsLongLong(key);
        if (k != 0) t->set(static_cast<size_t>(k), PyUnicode_READ_CHAR(value, 0));
    }
    return t;
}

// ---------------------------------------------------------------------------
// Module state.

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


Ref getattr(PyObject* o, const Ref& name) { return capi::steal(PyObject_GetAttr(o, name.get())); }

using interp::key_error;

// ---------------------------------------------------------------------------
// Construction.

PyObject* tokenizer_init(PyObject* module, PyObject* self, PyObject* charset) {
    State& st = State::of(module);
    // Any iterable of strs reads as the text of those strs joined.
    Ref text = PyUnicode_CheckExact(charset)
                   ? capi::borrow(charset)
                   : capi::steal(PyUnicode_Join(st.str_empty.get(), charset));
    if (!text) return nullptr;

    // The code points of a str cannot change: a long text is scanned without
    // the GIL, a stretch at a time.
    core::charset::FirstOccurrences seen(PyUnicode_MAX_CHAR_VALUE(text.get()));
    const bool scanned = interp::with_code_points(text.get(), [&](auto p, size_t n) {
        interp::SizedWork work(n, interp::Gil::release);
        for (size_t start = 0; start < n; start += kStretch) {
            const size_t end = std::min(n, start + kStretch);
            seen.feed(p, start, end);
            if (!work.step(end - start)) return false;
        }
        return true;
    });
    if (!scanned) return nullptr;
    const std::vector<size_t>& keep = seen.positions();
    Ref distinct;
    if (keep.size() == static_cast<size_t>(PyUnicode_GET_LENGTH(text.get()))) {
        distinct = text.copy();
    } else {
        // Dropping repeats keeps every distinct character, so the widest
        // stays: the same width as the argument.
        const Py_UCS4 maxchar = interp::with_code_points(text.get(), [&](auto p, size_t) {
            Py_UCS4 m = 0;
            for (size_t i : keep) m = p[i] > m ? p[i] : m;
            return m;
        });
        distinct = interp::with_code_points(text.get(), [&](auto p, size_t) {
            return interp::build_str(static_cast<Py_ssize_t>(keep.size()), maxchar, [&](auto* d) {
                using CU = std::remove_reference_t<decltype(*d)>;
                for (size_t i : keep) *d++ = static_cast<CU>(p[i]);
            });
        });
        if (!distinct) return nullptr;
    }

    Ref stoi = capi::steal(PyDict_New());
    Ref itos = capi::steal(PyDict_New());
    if (!stoi || !itos) return nullptr;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(distinct.get());
    // Up to every code point there is: other threads get their turns and
    // signals are answered meanwhile.
    interp::Yielding work;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref ch = capi::steal(PyUnicode_FromOrdinal(
            static_cast<int>(PyUnicode_READ_CHAR(distinct.get(), i))));
        Ref index = ch ? capi::steal(PyLong_FromSsize_t(i + 1)) : Ref();
        if (!index || PyDict_SetItem(stoi.get(), ch.get(), index.get()) < 0 ||
            PyDict_SetItem(itos.get(), index.get(), ch.get()) < 0 || !work.step())
            return nullptr;
    }
    if (PyObject_SetAttr(self, st.str_charset.get(), distinct.get()) < 0 ||
        PyObject_SetAttr(self, st.str_stoi.get(), stoi.get()) < 0 ||
        PyObject_SetAttr(self, st.str_itos.get(), itos.get()) < 0)
        return nullptr;
    Py_RETURN_NONE;
}


PyObject* from_file(PyObject* module, PyObject* cls, PyObject* path) {
    State& st = State::of(module);

    Ref text = read_text(path, "utf-8");
    if (!text) return nullptr;
    Ref members = interp::with_code_points(text.get(), [&](auto p, size_t n) {
        interp::StrBuilder out;
        core::charset::for_each_member_run(p, n, [&](auto run, size_t len) {
            for (size_t i = 0; i < len; ++i) out.push(run[i]);
        });
        return capi::steal(out.finish(st.str_empty.get()));
    });
    if (!members) return nullptr;
    return PyObject_CallOneArg(cls, members.get());
}

PyObject* from_dataset(PyObject* module, PyObject* cls, PyObject* root) {
    State& st = State::of(module);
    Ref ospath = getattr(st.os.get(), st.str_path);
    Ref join = ospath ? getattr(ospath.get(), st.str_join) : Ref();
    if (!join) return nullptr;
    PyObject* join_args[] = {root, st.str_charset_txt.get()};
    Ref path = capi::steal(PyObject_Vectorcall(join.get(), join_args, 2, nullptr));
    if (!path) return nullptr;
    return PyObject_CallMethodOneArg(cls, st.str_from_file.get(), path.get());
}

// ---------------------------------------------------------------------------
// Size.

PyObject* tokenizer_len(PyObject* module, PyObject* self) {
    Ref charset = getattr(self, State::of(module).str_charset);
    if (!charset) return nullptr;
    const Py_ssize_t n = PyObject_Size(charset.get());
    return n < 0 ? nullptr : PyLong_FromSsize_t(n);
}

PyObject* num_classes(PyObject* module, PyObject* self) {
    Ref charset = getattr(self, State::of(module).str_charset);
    if (!charset) return nullptr;
    const Py_ssize_t n = PyObject_Size(charset.get());
    // len() may be PY_SSIZE_T_MAX for a charset object of the caller's.
    return n < 0 ? nullptr : PyLong_FromSize_t(static_cast<size_t>(n) + 1);
}

// ---------------------------------------------------------------------------
// Encoding.

// Building the table runs no Python code (exact dicts of exact strs and
// ints), so between this call and the next Python code the table stays.
// With `held`, the caller takes a share: the table then outlives code that
// runs meanwhile (signal handlers, other threads).
const EncodeTable* encode_table(State& st, PyObject* stoi, std::shared_ptr<const EncodeTable>& held,
                                bool hold) {
    Table<EncodeTable> t = st.enc.find(stoi, st.stamps, build_encode_table, hold);
    held = std::move(t.share);
    return t.p;
}

// The first position in [from, to) of a character without a value, or to.
template <class CT>
size_t unknown_from(const EncodeTable& table, const CT* p, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (!table.find(p[i])) return i;
    return to;
}

// Fills `out` (of the text's length) with the text's values; the position
// of the first character without one, or -1.  Runs no Python code.
Py_ssize_t encode_short(const EncodeTable& table, PyObject* text, PyObject* out) {
    return interp::with_code_points(text, [&](auto p, size_t len) {
        for (size_t i = 0; i < len; ++i) {
            PyObject* v = table.find(p[i]);
            if (!v) return static_cast<Py_ssize_t>(i);
            PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), capi::borrow(v).release());
        }
        return Py_ssize_t{-1};
    });
}

// encode_short for a long text, letting other threads in and answering
// signals between stretches (-2: code run meanwhile raised).  That code may
// be anything: the caller holds a share in the table, and the half-filled
// list is kept out of the collector's sight meanwhile (gc.get_objects()
// would hand out its empty slots).  Where that code changed the dictionary
// (a signal handler, another thread), -3: `resume` is where the rest must
// be looked up in the dictionary itself.  The items are owned objects, so
// the GIL stays held while they are written.
template <class Changed>
[[gnu::noinline]] Py_ssize_t encode_long(const EncodeTable& table, PyObject* text, PyObject* out,
                                         Changed changed, Py_ssize_t& resume) {
    PyObject_GC_UnTrack(out);
    interp::Yielding work(1);
    const Py_ssize_t missing = interp::with_code_points(text, [&](auto p, size_t len) {
        for (size_t start = 0; start < len; start += kStretch) {
            const size_t end = std::min(len, start + kStretch);
            for (size_t i = start; i < end; ++i) {
                PyObject* v = table.find(p[i]);
                if (!v) return static_cast<Py_ssize_t>(i);
                PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), capi::borrow(v).release());
            }
            if (!work.step()) return Py_ssize_t{-2};
            if (end < len && changed()) {
                resume = static_cast<Py_ssize_t>(end);
                return Py_ssize_t{-3};
            }
        }
        return Py_ssize_t{-1};
    });
    PyObject_GC_Track(out);
    return missing;
}

// The values of text[from:] looked up in `stoi` one by one, appended to
// `out`.
bool encode_rest(PyObject* stoi, PyObject* text, Py_ssize_t from, PyObject* out) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    interp::Yielding work;
    for (Py_ssize_t i = from; i < n; ++i) {
        Ref c = capi::steal(PyUnicode_FromOrdinal(PyUnicode_READ_CHAR(text, i)));
        Ref v = c ? capi::steal(PyObject_GetItem(stoi, c.get())) : Ref();
        if (!v || PyList_Append(out, v.get()) < 0 || !work.step()) return false;
    }
    return true;
}

PyObject* encode(PyObject* module, PyObject* self, PyObject* text) {
    State& st = State::of(module);
    Ref stoi = getattr(self, st.str_stoi);
    if (!stoi) return nullptr;

    if (PyUnicode_CheckExact(text) && PyDict_CheckExact(stoi.get())) {
        // The list first: making it may collect garbage and so run code.
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        Ref out = capi::steal(PyList_New(n));
        if (!out) return nullptr;
        const bool long_text = static_cast<size_t>(n) >= interp::kPollSteps;
        Table<EncodeTable> t = st.enc.find(stoi.get(), st.stamps, build_encode_table,
                                                 long_text);
        if (const EncodeTable* table = t.p) {
            Py_ssize_t resume = 0;
            auto changed = [&] { return t.kept && !st.stamps.current(stoi.get(), t.stamp); };
            const Py_ssize_t missing =
                long_text ? encode_long(*table, text, out.get(), changed, resume)
                          : encode_short(*table, text, out.get());
            if (missing == -2) return nullptr;
            if (missing == -3) {
                // The slots from `resume` on were never filled: the list ends
                // before them (its room stays), and grows from there.
                Py_SET_SIZE(out.get(), resume);
                return encode_rest(stoi.get(), text, resume, out.get()) ? out.release() : nullptr;
            }
            if (missing < 0) return out.release();
            // The KeyError allocates, and an allocation may run the collector
            // and its callbacks: the list with its empty slots goes first.
            out.reset();
            Ref ch = capi::steal(PyUnicode_Substring(text, missing, missing + 1));
            return ch ? key_error(ch.get()) : nullptr;
        }
    }

    Ref out = capi::steal(PyList_New(0));
    Ref it = out ? capi::steal(PyObject_GetIter(text)) : Ref();
    if (!it) return nullptr;
    interp::Yielding work;
    while (Ref c = capi::steal(PyIter_Next(it.get()))) {
        Ref v = capi::steal(PyObject_GetItem(stoi.get(), c.get()));
        if (!v || PyList_Append(out.get(), v.get()) < 0 || !work.step()) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return out.release();
}

PyObject* can_encode(PyObject* module, PyObject* self, PyObject* text) {
    State& st = State::of(module);
    Ref stoi = getattr(self, st.str_stoi);
    if (!stoi) return nullptr;

    const EncodeTable* table;
    // Code points and table are plain memory: a long text is scanned without
    // the GIL, holding a share in the table while other code may run.
    std::shared_ptr<const EncodeTable> held;
    if (PyUnicode_CheckExact(text) && PyDict_CheckExact(stoi.get()) &&
        (table = encode_table(st, stoi.get(), held,
                              static_cast<size_t>(PyUnicode_GET_LENGTH(text)) >=
                                  interp::kPollSteps))) {
        enum { no, yes, stopped };
        const EncodeTable& t = *table;
        const int all = interp::with_code_points(text, [&t](auto p, size_t n) {
            if (n < interp::kPollSteps) return unknown_from(t, p, 0, n) == n ? int{yes} : int{no};
            interp::LongWork work(n);
            for (size_t start = 0; start < n; start += kStretch) {
                const size_t end = std::min(n, start + kStretch);
                if (unknown_from(t, p, start, end) != end) return int{no};
                if (!work.step(end - start)) return int{stopped};
            }
            return int{yes};
        });
        if (all == stopped) return nullptr;
        return PyBool_FromLong(all == yes);
    }

    Ref it = capi::steal(PyObject_GetIter(text));
    if (!it) return nullptr;
    interp::Yielding work;
    while (Ref c = capi::steal(PyIter_Next(it.get()))) {
        const int in = PySequence_Contains(stoi.get(), c.get());
        if (in < 0) return nullptr;
        if (!in) Py_RETURN_FALSE;
        if (!work.step()) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_TRUE;
}

// ---------------------------------------------------------------------------
// Decoding.

// One decode in progress: the dictionary, its table (null: look every index
// up), the output and the CTC rule's previous value.
struct Decoder {
    PyObject* itos;
    const ctc::DecodeTable* table;  // valid until Python code next runs, or held
    ctc::Rule rule;
    // Which state of `itos` the table was made for, where tables are kept.
    const DictStamps* stamps = nullptr;
    uint64_t stamp = 0;
    bool kept = false;
    // A value that is not a one-character str (possible only when a caller
    // has put one into `itos`) turns it into a list of the pieces.
    interp::StrBuilder out;
    ctc::Cursor cur;
    Ref prev_big;  // the previous value when it does not fit int64
    ctc::Miss miss;  // after a failed run(): the first unknown index

    // Indices through the table; false at the first unknown one, which
    // `miss` names (its position in this run and its value).  S says
    // whether the indices are the caller's memory or our own (converted).
    // Touches no Python object, so it may run without the GIL.
    template <ctc::Source S, class T>
    bool run(const T* k, size_t n) {
        if (table->max_cp() > 0xFF) out.widen();
        if (out.wide()) {
            Py_UCS4* dst = out.room<Py_UCS4>(n);
            const size_t w =
                rule == ctc::Rule::ctc
                    ? ctc::decode_indices<ctc::Rule::ctc, S>(*table, k, n, cur, dst, miss)
                    : ctc::decode_indices<ctc::Rule::plain, S>(*table, k, n, cur, dst, miss);
            out.commit<Py_UCS4>(n, w, cur.max_cp);
        } else {
            uint8_t* dst = out.room<uint8_t>(n);
            const size_t w =
                rule == ctc::Rule::ctc
                    ? ctc::decode_indices<ctc::Rule::ctc, S>(*table, k, n, cur, dst, miss)
                    : ctc::decode_indices<ctc::Rule::plain, S>(*table, k, n, cur, dst, miss);
            out.commit<uint8_t>(n, w, cur.max_cp);
        }
        return miss.at == n;
    }

    // One element by the interpreter's rules: int(), then the CTC
    // comparison, then the lookup in `itos` itself.
    bool step(PyObject* item) {
        Ref k = PyLong_CheckExact(item) ? capi::borrow(item) : capi::steal(PyNumber_Long(item));
        if (!k) return false;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(k.get(), &overflow);
        if (v == -1 && !overflow && PyErr_Occurred()) return false;
        const bool big = overflow != 0;
        if (rule == ctc::Rule::ctc) {
            bool same = false;
            if (cur.has_prev) {
                if (big && prev_big) {
                    const int eq = PyObject_RichCompareBool(k.get(), prev_big.get(), Py_EQ);
                    if (eq < 0) return false;
                    same = eq == 1;
                } else if (!big && !prev_big) {
                    same = v == cur.prev;
                }
            }
            cur.has_prev = true;
            cur.prev = big ? 0 : v;
            prev_big = big ? k.copy() : Ref();
            if (same) return true;
        }
        if (!big && v == 0) return true;
        Ref value;
        if (PyDict_CheckExact(itos)) {
            value = interp::dict_item(itos, k.get());
            if (!value) {
                if (!PyErr_Occurred()) key_error(k.get());
                return false;
            }
        } else {
            value = capi::steal(PyObject_GetItem(itos, k.get()));
            if (!value) return false;
        }
        return out.add(value.get());
    }
};

// KeyError for the index a run missed, given as the int it was read as.
PyObject* miss_error(const ctc::Miss& miss) {
    Ref k = capi::steal(PyLong_FromLongLong(static_cast<long long>(miss.value)));
    return k ? key_error(k.get()) : nullptr;
}

// Reads and converts in blocks: the converted indices stay in the first
// cache level between conversion and lookup.
constexpr size_t kBlock = 512;
// Indices read in place need no staging; their blocks bound the room taken
// ahead of the output and the work between looks for signals.
constexpr size_t kDirectBlock = 1 << 16;
// Output reserved ahead where the whole could exceed the caller's memory.
constexpr size_t kReserveAhead = size_t{1} << 20;

enum class Fast { done, failed, generic };

// A list or tuple, items read in place while they are exact ints, floats or
// bools (whose int() runs no code); from the first other item on, the rest
// goes element by element, re-reading the length as a list iterator does.
// A long one answers signals between blocks, and another thread may change
// the list at any moment where the GIL is off: a list's blocks are read
// under its critical section, its length afresh for each.  A change to the
// table's dictionary (by a signal handler, or another thread) sends the
// rest element by element; where tables cannot be kept (made for the call
// alone), the table made at the start serves throughout.
Fast decode_items(Decoder& d, PyObject* seq, Py_ssize_t& resume) {
    const bool is_list = PyList_CheckExact(seq);
    auto size = [&] { return is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq); };
    auto items_of = [&] {
        return is_list ? reinterpret_cast<PyListObject*>(seq)->ob_item
                       : reinterpret_cast<PyTupleObject*>(seq)->ob_item;
    };
    const Py_ssize_t n0 = size();
    d.out.reserve(static_cast<size_t>(n0), d.table->max_cp() > 0xFF);
    interp::SizedWork work(static_cast<size_t>(n0), interp::Gil::keep);
    int64_t block[kBlock];
    for (Py_ssize_t base = 0;; base += static_cast<Py_ssize_t>(kBlock)) {
        // What ends the block, read while the section is held.
        enum class End { next, done, other, stop, miss } end = End::next;
        Ref at;  // the item it ended at, for the error or the rest
        size_t m = 0;
        {
            interp::CriticalSection cs(seq);
            const Py_ssize_t n = size();
            if (base >= n) {
                end = End::done;
            } else {
                PyObject* const* items = items_of();
                m = static_cast<size_t>(std::min<Py_ssize_t>(n - base, kBlock));
                size_t got = 0;
                buf::Stop why = buf::Stop::none;
                bool other = false;
                for (; got < m; ++got) {
                    PyObject* o = items[base + static_cast<Py_ssize_t>(got)];
                    if (const std::optional<int64_t> v = interp::exact_int64(o)) {
                        block[got] = *v;
                    } else if (PyLong_CheckExact(o)) {
                        why = buf::Stop::huge;
                        break;
                    } else if (PyFloat_CheckExact(o)) {
                        why = buf::truncate(PyFloat_AS_DOUBLE(o), block[got]);
                        if (why != buf::Stop::none) break;
                    } else if (PyBool_Check(o)) {
                        block[got] = o == Py_True;
                    } else {
                        other = true;
                        break;
                    }
                }
                if (!d.run<ctc::Source::own>(block, got)) {
                    end = End::miss;
                    at = capi::borrow(items[base + static_cast<Py_ssize_t>(d.miss.at)]);
                } else if (other) {
                    end = End::other;
                    resume = base + static_cast<Py_ssize_t>(got);
                } else if (why != buf::Stop::none) {
                    end = End::stop;
                    at = capi::borrow(items[base + static_cast<Py_ssize_t>(got)]);
                }
            }
        }
        switch (end) {
            case End::next: break;
            case End::done: return Fast::done;
            case End::other: return Fast::generic;
            case End::miss:
                if (PyLong_CheckExact(at.get())) return key_error(at.get()), Fast::failed;
                return miss_error(d.miss), Fast::failed;
            case End::stop: {
                // int() of this item fails, or gives an int beyond every index.
                Ref k = capi::steal(PyNumber_Long(at.get()));
                if (k) key_error(k.get());
                return Fast::failed;
            }
        }
        if (!work.step(m)) return Fast::failed;
        if (d.kept && !d.stamps->current(d.itos, d.stamp)) {
            resume = base + static_cast<Py_ssize_t>(m);
            return Fast::generic;
        }
    }
}

// The decode table of an exact dict: the kept one in place, or where tables
// cannot be kept, one made for this call and owned by `owned`.  With `hold`,
// `owned` takes a share in a kept one too, so that it outlives code run
// meanwhile.  The decoder learns which state of the dict the table is for.
const ctc::DecodeTable* decode_table(State& st, Decoder& d,
                                     std::shared_ptr<const ctc::DecodeTable>& owned, bool hold) {
    Table<ctc::DecodeTable> t = st.dec.find(d.itos, st.stamps, build_decode_table, hold);
    owned = std::move(t.share);
    d.stamps = &st.stamps;
    d.stamp = t.stamp;
    d.kept = t.kept;
    return t.p;
}

// The same for a caller that decodes without a Decoder.
const ctc::DecodeTable* decode_table(State& st, PyObject* itos,
                                     std::shared_ptr<const ctc::DecodeTable>& owned, bool hold) {
    Table<ctc::DecodeTable> t = st.dec.find(itos, st.stamps, build_decode_table, hold);
    owned = std::move(t.share);
    return t.p;
}

// int() of the item a conversion stopped at, from the value it was read as:
// a NaN or an infinity raises; any other stop is an int beyond every index.
PyObject* stopped_error(buf::ElementFormat fmt, const buf::Stopped& why) {
    Ref k = capi::steal(buf::is_float(fmt) ? PyLong_FromDouble(why.d)
                                           : PyLong_FromUnsignedLongLong(why.u));
    return k ? key_error(k.get()) : nullptr;
}

// A buffer whose items all lie at one address (a broadcast view, possibly
// of more items than any memory could hold): the item is read once, and
// every item is that value.  The CTC rule keeps at most its first; the
// plain decoder repeats it, which fails with MemoryError when the text
// cannot be held.
Fast decode_repeated(Decoder& d, buf::ElementFormat fmt, const char* item, size_t n) {
    int64_t k;
    buf::Stopped why;
    if (buf::convert_items(fmt, item, 0, 1, &k, why) != 1)
        return stopped_error(fmt, why), Fast::failed;
    const size_t before = d.out.size();
    if (!d.run<ctc::Source::own>(&k, 1)) return miss_error(d.miss), Fast::failed;
    if (d.rule == ctc::Rule::plain && d.out.size() > before) d.out.repeat_last(n - 1);
    return Fast::done;
}

Fast decode_buffer(Decoder& d, State& st, PyObject* o,
                   std::shared_ptr<const ctc::DecodeTable>& owned) {
    const BufferTypeNames types{st.str_array.get(), st.str_numpy.get(),
                                      st.str_ndarray.get()};
    if (!iterates_as_buffer(o, types)) return Fast::generic;
    BufferView b;
    if (!b.get(o, PyBUF_RECORDS_RO)) {
        // Iteration reports whatever is wrong with it in its own words.
        PyErr_Clear();
        return Fast::generic;
    }
    if (b->ndim != 1 || b->suboffsets) return Fast::generic;
    if (PyMemoryView_Check(o) && !memoryview_iterates(*b)) return Fast::generic;
    const auto fmt = buf::parse_format(b->format, static_cast<size_t>(b->itemsize));
    if (!fmt) return Fast::generic;
    const size_t n = static_cast<size_t>(b->shape[0]);
    const ptrdiff_t stride = b->strides[0];
    const char* base = static_cast<const char*>(b->buf);
    // Taken only now: recognising the type and taking the buffer may have
    // run code.  A long decode holds a share in it: without the GIL, other
    // threads may evict it meanwhile.
    const bool long_work = n >= interp::kPollSteps;
    d.table = decode_table(st, d, owned, long_work);
    if (!d.table) return Fast::generic;
    if (n == 0) return Fast::done;
    if (stride == 0) return decode_repeated(d, *fmt, base, n);
    // The whole output is reserved ahead only where it is no larger than
    // the memory the items span (which the exporter holds); beyond, it grows
    // as it is written.
    const bool wide = d.table->max_cp() > 0xFF;
    const size_t unit = wide ? sizeof(Py_UCS4) : 1;
    const size_t span_step = static_cast<size_t>(stride < 0 ? -stride : stride);
    d.out.reserve(span_step >= unit ? n : std::min(n, kReserveAhead), wide);

    // Every item is read once, into a register or the staging block, before
    // it is checked and used, so the decode runs without the GIL: the
    // exporter cannot free or move the memory while the buffer is held, and
    // what others write meanwhile gives some mix of the values the items
    // held, or the KeyError of one of them.  The output is C++ memory until
    // the GIL is back.
    enum class End { done, miss, stop, interrupted };
    End end = End::done;
    buf::Stopped why;
    {
        interp::SizedWork work(n, interp::Gil::release);
        // Native, aligned, contiguous integers need no conversion: they are
        // decoded where they lie.
        auto direct = [&](auto tag) -> std::optional<End> {
            using T = decltype(tag);
            if (stride != static_cast<ptrdiff_t>(sizeof(T)) ||
                reinterpret_cast<uintptr_t>(base) % alignof(T) != 0)
                return std::nullopt;
            const T* k = reinterpret_cast<const T*>(base);
            for (size_t start = 0; start < n; start += kDirectBlock) {
                const size_t m = std::min(n - start, kDirectBlock);
                if (!d.run<ctc::Source::caller>(k + start, m)) return End::miss;
                if (!work.step(m)) return End::interrupted;
            }
            return End::done;
        };
        if (const std::optional<End> r = buf::with_native_int(*fmt, direct)) {
            end = *r;
        } else {
            int64_t block[kBlock];
            for (size_t start = 0; start < n; start += kBlock) {
                const size_t m = std::min(n - start, kBlock);
                const char* p = base + static_cast<ptrdiff_t>(start) * stride;
                const size_t got = buf::convert_items(*fmt, p, stride, m, block, why);
                if (!d.run<ctc::Source::own>(block, got)) {
                    end = End::miss;
                    break;
                }
                if (why.why != buf::Stop::none) {
                    end = End::stop;
                    break;
                }
                if (!work.step(m)) {
                    end = End::interrupted;
                    break;
                }
            }
        }
        work.reacquire();
    }
    if (end != End::done && d.out.size() >= interp::kReleaseSteps) {
        // The exception is set; what was decoded goes back to the system
        // without holding up other threads.
        interp::Released released;
        d.out.drop();
    }
    switch (end) {
        case End::done: return Fast::done;
        case End::interrupted: return Fast::failed;
        case End::miss: return miss_error(d.miss), Fast::failed;
        case End::stop: return stopped_error(*fmt, why), Fast::failed;
    }
    return Fast::failed;
}

PyObject* decode_impl(PyObject* module, PyObject* self, PyObject* indices, ctc::Rule rule) {
    State& st = State::of(module);
    Ref itos = getattr(self, st.str_itos);
    if (!itos) return nullptr;
    std::shared_ptr<const ctc::DecodeTable> owned;
    Decoder d{itos.get(), nullptr, rule, nullptr, 0, false, {}, {}, {}, {}};
    const bool exact = PyDict_CheckExact(itos.get());

    // The in-place paths run no Python code between taking the table and
    // their last use of it, except to answer signals in long work, which
    // holds a share in it.
    const bool seq = PyList_CheckExact(indices) || PyTuple_CheckExact(indices);
    auto seq_size = [&] {
        return PyList_CheckExact(indices) ? PyList_GET_SIZE(indices) : PyTuple_GET_SIZE(indices);
    };
    if (exact && seq &&
        (d.table = decode_table(st, d, owned,
                                static_cast<size_t>(seq_size()) >= interp::kPollSteps))) {
        Py_ssize_t resume = 0;
        switch (decode_items(d, indices, resume)) {
            case Fast::done: return d.out.finish(st.str_empty.get());
            case Fast::failed: return nullptr;
            case Fast::generic: break;
        }
        // Item by item from here, as the sequence's iterator would go on.
        d.table = nullptr;
        interp::Yielding work;
        for (Py_ssize_t i = resume;; ++i) {
            Ref item = PyList_CheckExact(indices)
                           ? interp::list_item(indices, i)
                           : (i < PyTuple_GET_SIZE(indices)
                                  ? capi::borrow(PyTuple_GET_ITEM(indices, i))
                                  : Ref());
            if (!item) break;
            if (!d.step(item.get()) || !work.step()) return nullptr;
        }
        return d.out.finish(st.str_empty.get());
    }
    if (exact) {
        switch (decode_buffer(d, st, indices, owned)) {
            case Fast::done: return d.out.finish(st.str_empty.get());
            case Fast::failed: return nullptr;
            case Fast::generic: break;
        }
    }

    d.table = nullptr;
    Ref it = capi::steal(PyObject_GetIter(indices));
    if (!it) return nullptr;
    interp::Yielding work;
    while (Ref item = capi::steal(PyIter_Next(it.get())))
        if (!d.step(item.get()) || !work.step()) return nullptr;
    if (PyErr_Occurred()) return nullptr;
    return d.out.finish(st.str_empty.get());
}

PyObject* decode(PyObject* module, PyObject* self, PyObject* indices) {
    return decode_impl(module, self, indices, ctc::Rule::plain);
}

PyObject* decode_ctc(PyObject* module, PyObject* self, PyObject* indices) {
    return decode_impl(module, self, indices, ctc::Rule::ctc);
}

#include "charset_batch.hpp"

// ---------------------------------------------------------------------------
// The class.

constexpr capi::Param init_params[] = {{"self"}, {"charset", "str"}};
constexpr capi::Param from_file_params[] = {{"cls"}, {"path", "str"}};
constexpr capi::Param from_dataset_params[] = {{"cls"}, {"root", "str"}};
constexpr capi::Param self_param[] = {{"self"}};
constexpr capi::Param text_params[] = {{"self"}, {"text", "str"}};
constexpr capi::Param indices_params[] = {{"self"}, {"indices"}};
constexpr capi::Param workers_param = {
    .name = "workers", .annotation = "int", .value = 1, .keyword_only = true};
constexpr capi::Param batch_params[] = {
    {"self"}, {"indices"}, {"lengths", "Sequence[int] | None", capi::None}, workers_param};
constexpr capi::Param beam_params[] = {
    {"self"}, {"log_probs"}, {"beam_width", "int", 10}, {"top_k", "int | None", capi::None}};
constexpr capi::Param beam_batch_params[] = {
    {"self"}, {"log_probs"}, {"lengths", "Sequence[int] | None", capi::None},
    {"beam_width", "int", 10}, {"top_k", "int | None", capi::None}, workers_param};

constexpr capi::FunctionSpec methods[] = {
    {.name = "__init__", .params = init_params, .impl = capi::impl<tokenizer_init>},
    {.name = "__len__", .params = self_param, .impl = capi::impl<tokenizer_len>, .returns = "int"},
    {.name = "encode", .params = text_params, .impl = capi::impl<encode>, .returns = "list[int]"},
    {.name = "can_encode", .params = text_params, .impl = capi::impl<can_encode>, .returns = "bool"},
    {.name = "decode", .params = indices_params, .impl = capi::impl<decode>, .returns = "str",
     .doc = "Indices to string, dropping blanks. Repeats are NOT collapsed."},
    {.name = "decode_ctc", .params = indices_params, .impl = capi::impl<decode_ctc>, .returns = "str",
     .doc = "Apply the CTC rule: collapse runs of repeats, then drop blanks."},
    {.name = "decode_batch", .params = batch_params, .impl = capi::impl<decode_batch>,
     .returns = "list[str]", .doc = kDecodeBatchDoc},
    {.name = "decode_ctc_batch", .params = batch_params, .impl = capi::impl<decode_ctc_batch>,
     .returns = "list[str]", .doc = kDecodeCtcBatchDoc},
    {.name = "beam_search", .params = beam_params, .impl = capi::impl<beam_search>,
     .returns = "list[tuple[str, float]]", .doc = kBeamSearchDoc},
    {.name = "beam_search_batch", .params = beam_batch_params, .impl = capi::impl<beam_search_batch>,
     .returns = "list[list[tuple[str, float]]]", .doc = kBeamSearchBatchDoc},
};
constexpr capi::FunctionSpec class_methods[] = {
    {.name = "from_file", .params = from_file_params, .impl = capi::impl<from_file>, .returns = "Tokenizer",
     .doc = "Read from a charset.txt holding one character per line."},
    {.name = "from_dataset", .params = from_dataset_params, .impl = capi::impl<from_dataset>,
     .returns = "Tokenizer"},
};
constexpr capi::FunctionSpec properties[] = {
    {.name = "num_classes", .params = self_param, .impl = capi::impl<num_classes>, .returns = "int",
     .doc = "Number of output classes, including the CTC blank."},
};

constexpr capi::ClassSpec classes[] = {{
    .name = "Tokenizer",
    .doc = R"doc(Converts between strings and index sequences.

>>> tok = Tokenizer("0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ")
>>> len(tok), tok.num_classes
(35, 36)
>>> tok.encode("TEMU3108252")
[29, 15, 23, 30, 4, 2, 1, 9, 3, 6, 3]
>>> tok.decode([29, 15, 23, 30, 4, 2, 1, 9, 3, 6, 3])
'TEMU3108252'
)doc",
    .methods = methods,
    .class_methods = class_methods,
    .properties = properties,
}};

int exec(PyObject* module, State& st) {
    // Each step only once the one before succeeded: none may run with an
    // exception pending.
    st.os = capi::import_module(module, "os");
    if (!st.os || !st.stamps.start()) return -1;
    return capi::add_object(module, "BLANK", capi::steal(PyLong_FromLong(0))) ? 0 : -1;
}

constexpr capi::ModuleSpec<State> spec{
    .doc = "Character set and CTC tokenizer.",
    .classes = classes, .interned = interned, .exec = exec};

}  // namespace
}  // namespace velkor::charset

CAPI_MODULE(velkor, charset, velkor::charset::spec)
