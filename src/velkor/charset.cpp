// velkor.charset: the character set and the CTC tokenizer.
//
// `Tokenizer` is an ordinary class made by type(); its methods are native
// functions that read the instance's `charset`, `stoi` and `itos` attributes
// at every call, so an instance behaves exactly like one whose dictionaries
// are consulted element by element.  Speed comes from tables derived from
// those dictionaries (code point to value, index to code point), trusted
// only while the dictionary is provably unchanged, and from reading lists,
// tuples and numeric buffers in place.
#include "capi/capi.hpp"
#include "core/ctc.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace {

using capi::Ref;
namespace ctc = core::ctc;

// ---------------------------------------------------------------------------
// Tables derived from one dictionary in one state.

// stoi: code point to the value object (owned), through 256-entry pages.
struct EncodeTable {
    std::vector<int32_t> page_of;  // code point >> 8 to page number, -1 for none
    std::vector<std::array<PyObject*, 256>> pages;

    EncodeTable() = default;
    EncodeTable(const EncodeTable&) = delete;
    EncodeTable& operator=(const EncodeTable&) = delete;
    ~EncodeTable() {
        for (auto& page : pages)
            for (PyObject* o : page) Py_XDECREF(o);
    }

    PyObject* find(Py_UCS4 c) const {
        const size_t pg = c >> 8;
        if (pg >= page_of.size()) return nullptr;
        const int32_t i = page_of[pg];
        return i < 0 ? nullptr : pages[static_cast<size_t>(i)][c & 0xFF];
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
            t->pages.back().fill(nullptr);
        }
        t->pages[static_cast<size_t>(t->page_of[pg])][c & 0xFF] = Py_NewRef(value);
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
    auto t = std::make_shared<ctc::DecodeTable>();
    t->cp.assign(static_cast<size_t>(top) + 1, ctc::kMissing);
    pos = 0;
    while (PyDict_Next(itos, &pos, &key, &value)) {
        const long long k = PyLong_AsLongLong(key);
        if (k == 0) continue;
        const Py_UCS4 c = PyUnicode_READ_CHAR(value, 0);
        t->cp[static_cast<size_t>(k)] = c;
        if (c > t->max_cp) t->max_cp = c;
    }
    t->dense_ascii = t->max_cp < 0x80 &&
                     std::find(t->cp.begin() + 1, t->cp.end(), ctc::kMissing) == t->cp.end();
    return t;
}

// The state tag of an exact dict: changed by every mutation and unique per
// interpreter, so (dict, tag) names one content.  Not available after 3.13,
// where tables are then built for each call instead of kept.  Only a dict
// that holds its own values qualifies: one whose values are split off may
// share them with an object (an instance's __dict__ from 3.13 on), and
// attribute stores write those values without touching the tag.
bool dict_version(PyObject* d, uint64_t& v) {
#if PY_VERSION_HEX < 0x030E0000
    if (reinterpret_cast<PyDictObject*>(d)->ma_values) return false;
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    v = reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    return true;
#else
    (void)d;
    (void)v;
    return false;
#endif
}

template <class T>
struct Slot {
    Ref dict;  // held, so that its address cannot be reused meanwhile
    uint64_t version = 0;
    std::shared_ptr<const T> table;
};

constexpr size_t kSlots = 4;

struct Cache {
    std::array<Slot<EncodeTable>, kSlots> enc;
    std::array<Slot<ctc::DecodeTable>, kSlots> dec;
};

void free_cache(PyObject* capsule) {
    delete static_cast<Cache*>(PyCapsule_GetPointer(capsule, nullptr));
}

// The kept table for `dict` as it is now, made and kept if need be, without
// taking a share in it: valid only until Python code next runs (which could
// evict it).  Null when tables are not kept or the dict has none.  A dict
// without a table is not kept: it may hold anything, and the cache would
// keep that alive out of the collector's sight.
//
// The slot given up for a new table moves to `evicted`.  Dropping its dict
// can run code (the dict may have been changed to hold objects with
// finalizers, and the cache may hold its last reference), and that code may
// decode with other tables and so reorder the slots; the caller therefore
// drops it only when it is done with the table.  One table per call.
template <class T, class Build>
const T* table_in_place(std::array<Slot<T>, kSlots>* slots, PyObject* dict, Build build,
                        Ref& evicted) {
    uint64_t version;
    if (!slots || !dict_version(dict, version)) return nullptr;
    for (size_t i = 0; i < kSlots; ++i) {
        Slot<T>& s = (*slots)[i];
        if (s.dict.get() == dict && s.version == version) {
            if (i) std::rotate(slots->begin(), slots->begin() + static_cast<ptrdiff_t>(i),
                               slots->begin() + static_cast<ptrdiff_t>(i) + 1);
            return (*slots)[0].table.get();
        }
    }
    auto t = build(dict);
    if (!t) return nullptr;
    std::rotate(slots->begin(), slots->end() - 1, slots->end());
    Slot<T> fresh{capi::borrow(dict), version, std::move(t)};
    std::swap((*slots)[0], fresh);
    // The evicted table itself holds only plain ints: freeing it runs no code.
    evicted = std::move(fresh.dict);
    return (*slots)[0].table.get();
}

// ---------------------------------------------------------------------------
// Module state.

struct State {
    Ref function_type;
    Ref os;
    Ref cache;  // capsule owning a Cache
    Ref name_charset, name_stoi, name_itos, name_from_file, name_read, name_close, name_open;
    Ref name_path, name_join, file_name, utf8, encoding_kw, empty;
    Ref array_module_name, array_type_name, numpy_module_name, ndarray_name;

    int visit(auto&& f) {
        return capi::visit_refs(f, function_type, os, cache, name_charset, name_stoi, name_itos,
                                name_from_file, name_read, name_close, name_open, name_path,
                                name_join, file_name, utf8, encoding_kw, empty,
                                array_module_name, array_type_name, numpy_module_name,
                                ndarray_name);
    }
};

State& state(PyObject* module) { return capi::state_of<State>(module); }

Cache* cache_of(State& st) {
    if (!st.cache) return nullptr;
    return static_cast<Cache*>(PyCapsule_GetPointer(st.cache.get(), nullptr));
}

Ref getattr(PyObject* o, const Ref& name) { return capi::steal(PyObject_GetAttr(o, name.get())); }

// KeyError(key), built as dict lookups build it (the key wrapped in a
// tuple, so that a tuple key is not taken for the argument list).
PyObject* key_error(PyObject* key) {
    Ref args = capi::steal(PyTuple_Pack(1, key));
    if (args) PyErr_SetObject(PyExc_KeyError, args.get());
    return nullptr;
}

// ---------------------------------------------------------------------------
// Construction.

PyObject* tokenizer_init(PyObject* module, PyObject* const* args) {
    PyObject* self = args[0];
    State& st = state(module);
    // Any iterable of strs reads as the text of those strs joined.
    Ref text = PyUnicode_CheckExact(args[1])
                   ? capi::borrow(args[1])
                   : capi::steal(PyUnicode_Join(st.empty.get(), args[1]));
    if (!text) return nullptr;

    std::vector<size_t> keep = capi::with_code_points(
        text.get(), [](auto p, size_t n) { return ctc::first_occurrences(p, n); });
    Ref charset;
    if (keep.size() == static_cast<size_t>(PyUnicode_GET_LENGTH(text.get()))) {
        charset = text.copy();
    } else {
        // Dropping repeats keeps every distinct character, so the widest
        // stays: the same width as the argument.
        const Py_UCS4 maxchar = capi::with_code_points(text.get(), [&](auto p, size_t) {
            Py_UCS4 m = 0;
            for (size_t i : keep) m = p[i] > m ? p[i] : m;
            return m;
        });
        charset = capi::with_code_points(text.get(), [&](auto p, size_t) {
            return capi::build_str(static_cast<Py_ssize_t>(keep.size()), maxchar, [&](auto* d) {
                using CU = std::remove_reference_t<decltype(*d)>;
                for (size_t i : keep) *d++ = static_cast<CU>(p[i]);
            });
        });
        if (!charset) return nullptr;
    }

    Ref stoi = capi::steal(PyDict_New());
    Ref itos = capi::steal(PyDict_New());
    if (!stoi || !itos) return nullptr;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(charset.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref ch = capi::steal(PyUnicode_FromOrdinal(
            static_cast<int>(PyUnicode_READ_CHAR(charset.get(), i))));
        Ref index = ch ? capi::steal(PyLong_FromSsize_t(i + 1)) : Ref();
        if (!index || PyDict_SetItem(stoi.get(), ch.get(), index.get()) < 0 ||
            PyDict_SetItem(itos.get(), index.get(), ch.get()) < 0)
            return nullptr;
    }
    if (PyObject_SetAttr(self, st.name_charset.get(), charset.get()) < 0 ||
        PyObject_SetAttr(self, st.name_stoi.get(), stoi.get()) < 0 ||
        PyObject_SetAttr(self, st.name_itos.get(), itos.get()) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

// The exception being raised, taken out of the thread state.
Ref take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return capi::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return capi::steal(value);
#endif
}

void restore_exception(Ref exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release());
#else
    PyObject* value = exc.release();
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value,
                  PyException_GetTraceback(value));
#endif
}

PyObject* from_file(PyObject* module, PyObject* const* args) {
    PyObject* cls = args[0];
    PyObject* path = args[1];
    State& st = state(module);

    // The builtin open() of the calling code, as a Python body would find it.
    PyObject* builtins = PyEval_GetBuiltins();
    PyObject* open = builtins ? PyDict_GetItemWithError(builtins, st.name_open.get()) : nullptr;
    if (!open) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", st.name_open.get());
        return nullptr;
    }
    Ref open_ref = capi::borrow(open);
    PyObject* open_args[] = {path, st.utf8.get()};
    Ref file = capi::steal(PyObject_Vectorcall(open, open_args, 1, st.encoding_kw.get()));
    if (!file) return nullptr;

    // try: read  finally: close -- a failing close reports the read error as
    // its context, as a `with` block would.
    Ref text = capi::steal(PyObject_CallMethodNoArgs(file.get(), st.name_read.get()));
    Ref pending = text ? Ref() : take_exception();
    Ref closed = capi::steal(PyObject_CallMethodNoArgs(file.get(), st.name_close.get()));
    if (!closed) {
        if (pending) {
            Ref exc = take_exception();
            PyException_SetContext(exc.get(), pending.release());
            restore_exception(std::move(exc));
        }
        return nullptr;
    }
    if (pending) {
        restore_exception(std::move(pending));
        return nullptr;
    }
    if (!PyUnicode_Check(text.get())) {
        PyErr_Format(PyExc_TypeError, "read() should have returned a str object, not '%s'",
                     capi::type_name(text.get()));
        return nullptr;
    }

    Ref members = capi::with_code_points(text.get(), [](auto p, size_t n) {
        std::vector<Py_UCS4> out;
        Py_UCS4 maxchar = 0;
        ctc::for_each_member_run(p, n, [&](auto run, size_t len) {
            for (size_t i = 0; i < len; ++i) {
                out.push_back(run[i]);
                if (run[i] > maxchar) maxchar = run[i];
            }
        });
        return capi::build_str(static_cast<Py_ssize_t>(out.size()), maxchar, [&](auto* d) {
            using CU = std::remove_reference_t<decltype(*d)>;
            for (Py_UCS4 c : out) *d++ = static_cast<CU>(c);
        });
    });
    if (!members) return nullptr;
    return PyObject_CallOneArg(cls, members.get());
}

PyObject* from_dataset(PyObject* module, PyObject* const* args) {
    PyObject* cls = args[0];
    PyObject* root = args[1];
    State& st = state(module);
    Ref ospath = getattr(st.os.get(), st.name_path);
    Ref join = ospath ? getattr(ospath.get(), st.name_join) : Ref();
    if (!join) return nullptr;
    PyObject* join_args[] = {root, st.file_name.get()};
    Ref path = capi::steal(PyObject_Vectorcall(join.get(), join_args, 2, nullptr));
    if (!path) return nullptr;
    return PyObject_CallMethodOneArg(cls, st.name_from_file.get(), path.get());
}

// ---------------------------------------------------------------------------
// Size.

PyObject* tokenizer_len(PyObject* module, PyObject* const* args) {
    Ref charset = getattr(args[0], state(module).name_charset);
    if (!charset) return nullptr;
    const Py_ssize_t n = PyObject_Size(charset.get());
    return n < 0 ? nullptr : PyLong_FromSsize_t(n);
}

PyObject* num_classes(PyObject* module, PyObject* const* args) {
    Ref charset = getattr(args[0], state(module).name_charset);
    if (!charset) return nullptr;
    const Py_ssize_t n = PyObject_Size(charset.get());
    // len() may be PY_SSIZE_T_MAX for a charset object of the caller's.
    return n < 0 ? nullptr : PyLong_FromSize_t(static_cast<size_t>(n) + 1);
}

// ---------------------------------------------------------------------------
// Encoding.

// Building the table runs no Python code (exact dicts of exact strs and
// ints), so between this call and the next Python code the table stays.
const EncodeTable* encode_table(State& st, PyObject* stoi, Ref& evicted) {
    Cache* c = cache_of(st);
    return table_in_place(c ? &c->enc : nullptr, stoi, build_encode_table, evicted);
}

PyObject* encode(PyObject* module, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* text = args[1];
    State& st = state(module);
    Ref evicted;  // dropped last, after the table's last use
    Ref stoi = getattr(self, st.name_stoi);
    if (!stoi) return nullptr;

    if (PyUnicode_CheckExact(text) && PyDict_CheckExact(stoi.get())) {
        // The list first: making it may collect garbage and so run code.
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        Ref out = capi::steal(PyList_New(n));
        if (!out) return nullptr;
        if (const EncodeTable* table = encode_table(st, stoi.get(), evicted)) {
            const Py_ssize_t missing = capi::with_code_points(text, [&](auto p, size_t len) {
                for (size_t i = 0; i < len; ++i) {
                    PyObject* v = table->find(p[i]);
                    if (!v) return static_cast<Py_ssize_t>(i);
                    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), Py_NewRef(v));
                }
                return Py_ssize_t{-1};
            });
            if (missing < 0) return out.release();
            Ref ch = capi::steal(PyUnicode_Substring(text, missing, missing + 1));
            return ch ? key_error(ch.get()) : nullptr;
        }
    }

    Ref out = capi::steal(PyList_New(0));
    Ref it = out ? capi::steal(PyObject_GetIter(text)) : Ref();
    if (!it) return nullptr;
    while (Ref c = capi::steal(PyIter_Next(it.get()))) {
        Ref v = capi::steal(PyObject_GetItem(stoi.get(), c.get()));
        if (!v || PyList_Append(out.get(), v.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return out.release();
}

PyObject* can_encode(PyObject* module, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* text = args[1];
    State& st = state(module);
    Ref evicted;  // dropped last, after the table's last use
    Ref stoi = getattr(self, st.name_stoi);
    if (!stoi) return nullptr;

    const EncodeTable* table;
    if (PyUnicode_CheckExact(text) && PyDict_CheckExact(stoi.get()) &&
        (table = encode_table(st, stoi.get(), evicted))) {
        const bool all = capi::with_code_points(text, [&](auto p, size_t n) {
            for (size_t i = 0; i < n; ++i)
                if (!table->find(p[i])) return false;
            return true;
        });
        return PyBool_FromLong(all);
    }

    Ref it = capi::steal(PyObject_GetIter(text));
    if (!it) return nullptr;
    while (Ref c = capi::steal(PyIter_Next(it.get()))) {
        const int in = PySequence_Contains(stoi.get(), c.get());
        if (in < 0) return nullptr;
        if (!in) Py_RETURN_FALSE;
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_TRUE;
}

// ---------------------------------------------------------------------------
// Decoding.

// A growable array of code units whose new room is left uninitialised: the
// kernels write every unit they keep, and zero-filling a megabyte of room
// for each call would cost as much as decoding it.
template <class CU>
class Units {
public:
    Units() = default;
    Units(const Units&) = delete;
    Units& operator=(const Units&) = delete;

    size_t size() const { return size_; }
    CU* data() { return data_; }
    const CU* data() const { return data_; }
    void reserve(size_t n) {
        if (n <= cap_) return;
        std::unique_ptr<CU[]> bigger(new CU[n]);
        if (size_) std::memcpy(bigger.get(), data_, size_ * sizeof(CU));
        heap_ = std::move(bigger);
        data_ = heap_.get();
        cap_ = n;
    }
    CU* grow(size_t n) {
        if (size_ + n > cap_) reserve(std::max(size_ + n, cap_ * 2));
        CU* p = data_ + size_;
        size_ += n;
        return p;
    }
    void shrink_by(size_t n) { size_ -= n; }
    void push_back(CU c) { *grow(1) = c; }
    void clear() {
        heap_.reset();
        data_ = small_;
        size_ = 0;
        cap_ = kInline;
    }

private:
    // One reading's worth lives here, without an allocation.
    static constexpr size_t kInline = 64;
    CU small_[kInline];
    std::unique_ptr<CU[]> heap_;
    CU* data_ = small_;
    size_t size_ = 0, cap_ = kInline;
};

// The characters decoded so far.  Code points are kept at one byte while
// they fit; a value that is not a one-character str (possible only when a
// caller has put one into `itos`) switches to a list of the pieces, joined
// at the end as "".join would.
class Output {
public:
    size_t size() const { return wide_ ? b4_.size() : b1_.size(); }
    bool wide() const { return wide_; }

    void widen() {
        if (wide_) return;
        b4_.reserve(b1_.size());
        Py_UCS4* d = b4_.grow(b1_.size());
        for (size_t i = 0; i < b1_.size(); ++i) d[i] = b1_.data()[i];
        b1_.clear();
        wide_ = true;
    }
    void reserve(size_t n, bool wide) {
        if (wide) widen();
        if (wide_) b4_.reserve(n);
        else b1_.reserve(n);
    }

    // Room for up to n code units at the current width; commit() keeps w.
    template <class CU>
    CU* room(size_t n) {
        if constexpr (sizeof(CU) == 1) return b1_.grow(n);
        else return b4_.grow(n);
    }
    template <class CU>
    void commit(size_t n, size_t w, Py_UCS4 max_cp) {
        if constexpr (sizeof(CU) == 1) b1_.shrink_by(n - w);
        else b4_.shrink_by(n - w);
        if (max_cp > max_) max_ = max_cp;
    }

    bool add(PyObject* value) {
        if (!parts_ && PyUnicode_CheckExact(value) && PyUnicode_GET_LENGTH(value) == 1) {
            const Py_UCS4 c = PyUnicode_READ_CHAR(value, 0);
            if (c > 0xFF) widen();
            if (wide_) b4_.push_back(c);
            else b1_.push_back(static_cast<uint8_t>(c));
            if (c > max_) max_ = c;
            return true;
        }
        if (!parts_) {
            parts_ = capi::steal(PyList_New(0));
            if (!parts_) return false;
            for (size_t i = 0; i < size(); ++i) {
                const Py_UCS4 c = wide_ ? b4_.data()[i] : b1_.data()[i];
                Ref ch = capi::steal(PyUnicode_FromOrdinal(static_cast<int>(c)));
                if (!ch || PyList_Append(parts_.get(), ch.get()) < 0) return false;
            }
        }
        return PyList_Append(parts_.get(), value) == 0;
    }

    PyObject* finish(PyObject* empty) {
        if (parts_) return PyUnicode_Join(empty, parts_.get());
        const Py_ssize_t n = static_cast<Py_ssize_t>(size());
        if (!wide_) {
            PyObject* s = PyUnicode_New(n, max_);
            if (s && n) std::memcpy(PyUnicode_DATA(s), b1_.data(), static_cast<size_t>(n));
            return s;
        }
        const Py_UCS4* src = b4_.data();
        return capi::build_str(n, max_, [&](auto* d) {
            using CU = std::remove_reference_t<decltype(*d)>;
            for (Py_ssize_t i = 0; i < n; ++i) d[i] = static_cast<CU>(src[i]);
        }).release();
    }

private:
    Units<uint8_t> b1_;
    Units<Py_UCS4> b4_;
    bool wide_ = false;
    Py_UCS4 max_ = 0;
    Ref parts_;
};

// One decode in progress: the dictionary, its table (null: look every index
// up), the output and the CTC rule's previous value.
struct Decoder {
    PyObject* itos;
    const ctc::DecodeTable* table;  // valid until Python code next runs
    bool collapse;
    Output out;
    ctc::Cursor cur;
    Ref prev_big;  // the previous value when it does not fit int64

    // Indices through the table; false with KeyError set at the first
    // unknown one.  `key_of(i)` gives the int for index i's error.
    template <class T, class KeyOf>
    bool run(const T* k, size_t n, KeyOf&& key_of) {
        size_t miss = n;
        if (table->max_cp > 0xFF) out.widen();
        if (out.wide()) {
            Py_UCS4* dst = out.room<Py_UCS4>(n);
            const size_t w = collapse ? ctc::decode_indices<true>(*table, k, n, cur, dst, &miss)
                                      : ctc::decode_indices<false>(*table, k, n, cur, dst, &miss);
            out.commit<Py_UCS4>(n, w, cur.max_cp);
        } else {
            uint8_t* dst = out.room<uint8_t>(n);
            const size_t w = collapse ? ctc::decode_indices<true>(*table, k, n, cur, dst, &miss)
                                      : ctc::decode_indices<false>(*table, k, n, cur, dst, &miss);
            out.commit<uint8_t>(n, w, cur.max_cp);
        }
        if (miss == n) return true;
        Ref key = key_of(miss);
        if (key) key_error(key.get());
        return false;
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
        if (collapse) {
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
            value = capi::borrow(PyDict_GetItemWithError(itos, k.get()));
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

// Reads and converts in blocks: the converted indices stay in the first
// cache level between conversion and lookup.
constexpr size_t kBlock = 512;
// Indices read in place need no staging; their blocks only bound the room
// taken ahead of the output.
constexpr size_t kDirectBlock = 1 << 16;

enum class Fast { done, failed, generic };

// A list or tuple, items read in place while they are exact ints, floats or
// bools (whose int() runs no code); from the first other item on, the rest
// goes element by element, re-reading the length as a list iterator does.
Fast decode_items(Decoder& d, PyObject* seq, Py_ssize_t& resume) {
    const bool is_list = PyList_CheckExact(seq);
    const Py_ssize_t n = is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
    PyObject* const* items = is_list ? reinterpret_cast<PyListObject*>(seq)->ob_item
                                     : reinterpret_cast<PyTupleObject*>(seq)->ob_item;
    d.out.reserve(static_cast<size_t>(n), d.table->max_cp > 0xFF);
    int64_t buf[kBlock];
    for (Py_ssize_t base = 0; base < n; base += static_cast<Py_ssize_t>(kBlock)) {
        const size_t m = static_cast<size_t>(std::min<Py_ssize_t>(n - base, kBlock));
        size_t got = 0;
        ctc::Stop why = ctc::Stop::none;
        bool other = false;
        for (; got < m; ++got) {
            PyObject* o = items[base + static_cast<Py_ssize_t>(got)];
            if (PyLong_CheckExact(o)) {
                int overflow = 0;
                buf[got] = PyLong_AsLongLongAndOverflow(o, &overflow);
                if (overflow) {
                    why = ctc::Stop::huge;
                    break;
                }
            } else if (PyFloat_CheckExact(o)) {
                why = ctc::truncate(PyFloat_AS_DOUBLE(o), buf[got]);
                if (why != ctc::Stop::none) break;
            } else if (PyBool_Check(o)) {
                buf[got] = o == Py_True;
            } else {
                other = true;
                break;
            }
        }
        auto key_of = [&](size_t i) {
            PyObject* o = items[base + static_cast<Py_ssize_t>(i)];
            return PyLong_CheckExact(o) ? capi::borrow(o)
                                        : capi::steal(PyLong_FromLongLong(buf[i]));
        };
        if (!d.run(buf, got, key_of)) return Fast::failed;
        if (other) {
            resume = base + static_cast<Py_ssize_t>(got);
            return Fast::generic;
        }
        if (why != ctc::Stop::none) {
            // int() of this item fails, or gives an int beyond every index.
            PyObject* o = items[base + static_cast<Py_ssize_t>(got)];
            Ref k = capi::steal(PyNumber_Long(o));
            if (k) key_error(k.get());
            return Fast::failed;
        }
    }
    return Fast::done;
}

// Iterating these types yields exactly their buffer's items as Python
// numbers, so reading the buffer is invisible.  numpy's and array's types
// are recognised by identity with the ones their (already imported)
// modules hold; nothing is imported here.
bool iterates_as_buffer(State& st, PyObject* o) {
    if (PyMemoryView_Check(o) || PyBytes_CheckExact(o) || PyByteArray_CheckExact(o)) return true;
    PyTypeObject* tp = Py_TYPE(o);
    const char* name = tp->tp_name;
    PyObject* module_name;
    PyObject* type_name;
    if (std::strcmp(name, "numpy.ndarray") == 0) {
        module_name = st.numpy_module_name.get();
        type_name = st.ndarray_name.get();
    } else if (std::strcmp(name, "array.array") == 0) {
        module_name = st.array_module_name.get();
        type_name = st.array_type_name.get();
    } else {
        return false;
    }
    Ref module = capi::steal(PyImport_GetModule(module_name));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    Ref type = capi::steal(PyObject_GetAttr(module.get(), type_name));
    if (!type) {
        PyErr_Clear();
        return false;
    }
    return type.get() == reinterpret_cast<PyObject*>(tp);
}

// A memoryview iterates only single native items: an optional '@', one code
// of its native size, and the half float only from 3.12 on.  Any other view
// goes through iteration, which raises its own NotImplementedError.
bool memoryview_iterates(const Py_buffer& v) {
    const char* f = v.format ? v.format : "B";
    if (*f == '@') ++f;
    if (f[0] == 0 || f[1] != 0) return false;
    size_t size;
    switch (f[0]) {
        case 'b': case 'B': case '?': size = 1; break;
        case 'h': case 'H': size = sizeof(short); break;
        case 'i': case 'I': size = sizeof(int); break;
        case 'l': case 'L': size = sizeof(long); break;
        case 'q': case 'Q': size = sizeof(long long); break;
        case 'n': case 'N': size = sizeof(Py_ssize_t); break;
        case 'f': size = sizeof(float); break;
        case 'd': size = sizeof(double); break;
#if PY_VERSION_HEX >= 0x030C0000
        case 'e': size = 2; break;
#endif
        default: return false;
    }
    return static_cast<size_t>(v.itemsize) == size;
}

struct BufferView {
    Py_buffer view{};
    bool held = false;
    ~BufferView() {
        if (held) PyBuffer_Release(&view);
    }
};

const ctc::DecodeTable* decode_table(State& st, PyObject* itos,
                                     std::shared_ptr<const ctc::DecodeTable>& owned,
                                     Ref& evicted);

Fast decode_buffer(Decoder& d, State& st, PyObject* o,
                   std::shared_ptr<const ctc::DecodeTable>& owned, Ref& evicted) {
    if (!iterates_as_buffer(st, o)) return Fast::generic;
    BufferView b;
    if (PyObject_GetBuffer(o, &b.view, PyBUF_RECORDS_RO) < 0) {
        // Iteration reports whatever is wrong with it in its own words.
        PyErr_Clear();
        return Fast::generic;
    }
    b.held = true;
    if (b.view.ndim != 1 || b.view.suboffsets) return Fast::generic;
    if (PyMemoryView_Check(o) && !memoryview_iterates(b.view)) return Fast::generic;
    const auto fmt = ctc::parse_format(b.view.format, static_cast<size_t>(b.view.itemsize));
    if (!fmt) return Fast::generic;
    // Taken only now: recognising the type and taking the buffer may have
    // run code.
    d.table = decode_table(st, d.itos, owned, evicted);
    if (!d.table) return Fast::generic;

    const size_t n = static_cast<size_t>(b.view.shape[0]);
    const ptrdiff_t stride = b.view.strides[0];
    const char* base = static_cast<const char*>(b.view.buf);
    d.out.reserve(n, d.table->max_cp > 0xFF);

    // Native, aligned, contiguous integers need no conversion: they are
    // decoded where they lie.
    auto direct = [&](auto tag) -> std::optional<Fast> {
        using T = decltype(tag);
        if (stride != static_cast<ptrdiff_t>(sizeof(T)) ||
            reinterpret_cast<uintptr_t>(base) % alignof(T) != 0)
            return std::nullopt;
        const T* k = reinterpret_cast<const T*>(base);
        for (size_t start = 0; start < n; start += kDirectBlock) {
            const size_t m = std::min(n - start, kDirectBlock);
            auto key_of = [&](size_t i) {
                return capi::steal(PyLong_FromLongLong(static_cast<long long>(k[start + i])));
            };
            if (!d.run(k + start, m, key_of)) return Fast::failed;
        }
        return Fast::done;
    };
    if (!fmt->swap) {
        std::optional<Fast> r;
        switch (fmt->elem) {
            case ctc::Elem::i8: r = direct(int8_t{}); break;
            case ctc::Elem::u8: r = direct(uint8_t{}); break;
            case ctc::Elem::i16: r = direct(int16_t{}); break;
            case ctc::Elem::u16: r = direct(uint16_t{}); break;
            case ctc::Elem::i32: r = direct(int32_t{}); break;
            case ctc::Elem::u32: r = direct(uint32_t{}); break;
            case ctc::Elem::i64: r = direct(int64_t{}); break;
            default: break;
        }
        if (r) return *r;
    }

    int64_t buf[kBlock];
    for (size_t start = 0; start < n; start += kBlock) {
        const size_t m = std::min(n - start, kBlock);
        const char* p = base + static_cast<ptrdiff_t>(start) * stride;
        ctc::Stop why;
        const size_t got = ctc::convert_items(*fmt, p, stride, m, buf, why);
        auto key_of = [&](size_t i) { return capi::steal(PyLong_FromLongLong(buf[i])); };
        if (!d.run(buf, got, key_of)) return Fast::failed;
        if (why != ctc::Stop::none) {
            const char* item = p + static_cast<ptrdiff_t>(got) * stride;
            // int() of a NaN or an infinity raises; any other stop is an int
            // beyond every index.
            Ref k = capi::steal(ctc::is_float(*fmt)
                                    ? PyLong_FromDouble(ctc::item_as_double(*fmt, item))
                                    : PyLong_FromUnsignedLongLong(ctc::item_as_u64(*fmt, item)));
            if (k) key_error(k.get());
            return Fast::failed;
        }
    }
    return Fast::done;
}

// The decode table of an exact dict: the kept one in place, or where tables
// cannot be kept, one made for this call and owned by `owned`.
const ctc::DecodeTable* decode_table(State& st, PyObject* itos,
                                     std::shared_ptr<const ctc::DecodeTable>& owned,
                                     Ref& evicted) {
    Cache* c = cache_of(st);
    uint64_t version;
    if (c && dict_version(itos, version))
        return table_in_place(&c->dec, itos, build_decode_table, evicted);
    owned = build_decode_table(itos);
    return owned.get();
}

PyObject* decode_impl(PyObject* module, PyObject* self, PyObject* indices, bool collapse) {
    State& st = state(module);
    Ref evicted;  // dropped last, after the table's last use
    Ref itos = getattr(self, st.name_itos);
    if (!itos) return nullptr;
    Decoder d{itos.get(), nullptr, collapse, {}, {}, {}};
    std::shared_ptr<const ctc::DecodeTable> owned;
    const bool exact = PyDict_CheckExact(itos.get());

    // The in-place paths run no Python code between taking the table and
    // their last use of it.
    if (exact && (PyList_CheckExact(indices) || PyTuple_CheckExact(indices)) &&
        (d.table = decode_table(st, itos.get(), owned, evicted))) {
        Py_ssize_t resume = 0;
        switch (decode_items(d, indices, resume)) {
            case Fast::done: return d.out.finish(st.empty.get());
            case Fast::failed: return nullptr;
            case Fast::generic: break;
        }
        // Item by item from here, as the sequence's iterator would go on.
        d.table = nullptr;
        for (Py_ssize_t i = resume;; ++i) {
            const Py_ssize_t n = PyList_CheckExact(indices) ? PyList_GET_SIZE(indices)
                                                            : PyTuple_GET_SIZE(indices);
            if (i >= n) break;
            Ref item = capi::borrow(PyList_CheckExact(indices) ? PyList_GET_ITEM(indices, i)
                                                               : PyTuple_GET_ITEM(indices, i));
            if (!d.step(item.get())) return nullptr;
        }
        return d.out.finish(st.empty.get());
    }
    if (exact) {
        switch (decode_buffer(d, st, indices, owned, evicted)) {
            case Fast::done: return d.out.finish(st.empty.get());
            case Fast::failed: return nullptr;
            case Fast::generic: break;
        }
    }

    d.table = nullptr;
    Ref it = capi::steal(PyObject_GetIter(indices));
    if (!it) return nullptr;
    while (Ref item = capi::steal(PyIter_Next(it.get())))
        if (!d.step(item.get())) return nullptr;
    if (PyErr_Occurred()) return nullptr;
    return d.out.finish(st.empty.get());
}

PyObject* decode(PyObject* module, PyObject* const* args) {
    return decode_impl(module, args[0], args[1], false);
}

PyObject* decode_ctc(PyObject* module, PyObject* const* args) {
    return decode_impl(module, args[0], args[1], true);
}

// ---------------------------------------------------------------------------
// The class.

constexpr capi::Param init_params[] = {{"self"}, {"charset", "str"}};
constexpr capi::Param from_file_params[] = {{"cls"}, {"path", "str"}};
constexpr capi::Param from_dataset_params[] = {{"cls"}, {"root", "str"}};
constexpr capi::Param self_param[] = {{"self"}};
constexpr capi::Param text_params[] = {{"self"}, {"text", "str"}};
constexpr capi::Param indices_params[] = {{"self"}, {"indices"}};

constexpr capi::FunctionSpec init_spec{
    .name = "__init__",
    .params = init_params,
    .impl = tokenizer_init,
    .qualname = "Tokenizer.__init__",
};
constexpr capi::FunctionSpec from_file_spec{
    .name = "from_file",
    .params = from_file_params,
    .impl = from_file,
    .returns = "Tokenizer",
    .doc = "Read from a charset.txt holding one character per line.",
    .qualname = "Tokenizer.from_file",
};
constexpr capi::FunctionSpec from_dataset_spec{
    .name = "from_dataset",
    .params = from_dataset_params,
    .impl = from_dataset,
    .returns = "Tokenizer",
    .qualname = "Tokenizer.from_dataset",
};
constexpr capi::FunctionSpec len_spec{
    .name = "__len__",
    .params = self_param,
    .impl = tokenizer_len,
    .returns = "int",
    .qualname = "Tokenizer.__len__",
};
constexpr capi::FunctionSpec num_classes_spec{
    .name = "num_classes",
    .params = self_param,
    .impl = num_classes,
    .returns = "int",
    .doc = "Number of output classes, including the CTC blank.",
    .qualname = "Tokenizer.num_classes",
};
constexpr capi::FunctionSpec encode_spec{
    .name = "encode",
    .params = text_params,
    .impl = encode,
    .returns = "list[int]",
    .qualname = "Tokenizer.encode",
};
constexpr capi::FunctionSpec can_encode_spec{
    .name = "can_encode",
    .params = text_params,
    .impl = can_encode,
    .returns = "bool",
    .qualname = "Tokenizer.can_encode",
};
constexpr capi::FunctionSpec decode_spec{
    .name = "decode",
    .params = indices_params,
    .impl = decode,
    .returns = "str",
    .doc = "Indices to string, dropping blanks. Repeats are NOT collapsed.",
    .qualname = "Tokenizer.decode",
};
constexpr capi::FunctionSpec decode_ctc_spec{
    .name = "decode_ctc",
    .params = indices_params,
    .impl = decode_ctc,
    .returns = "str",
    .doc = "Apply the CTC rule: collapse runs of repeats, then drop blanks.",
    .qualname = "Tokenizer.decode_ctc",
};

constexpr const char* tokenizer_doc =
    "Converts between strings and index sequences.\n"
    "\n"
    ">>> tok = Tokenizer(\"0123456789ABCDEFGHIJKLMNOPRSTUVWXYZ\")\n"
    ">>> len(tok), tok.num_classes\n"
    "(35, 36)\n"
    ">>> tok.encode(\"TEMU3108252\")\n"
    "[29, 15, 23, 30, 4, 2, 1, 9, 3, 6, 3]\n"
    ">>> tok.decode([29, 15, 23, 30, 4, 2, 1, 9, 3, 6, 3])\n"
    "'TEMU3108252'\n";

Ref make_tokenizer_class(PyObject* module, PyObject* ftype) {
    Ref ns = capi::steal(PyDict_New());
    if (!ns) return {};
    auto put = [&](const char* name, Ref value) {
        return value && PyDict_SetItemString(ns.get(), name, value.get()) == 0;
    };
    auto fn = [&](const capi::FunctionSpec& spec) {
        return capi::make_function(module, ftype, spec);
    };
    auto wrap = [&](PyObject* wrapper, const capi::FunctionSpec& spec) {
        Ref f = fn(spec);
        return f ? capi::steal(PyObject_CallOneArg(wrapper, f.get())) : Ref();
    };
    PyObject* classmethod = reinterpret_cast<PyObject*>(&PyClassMethod_Type);
    PyObject* property = reinterpret_cast<PyObject*>(&PyProperty_Type);
    if (!put("__module__", capi::steal(PyModule_GetNameObject(module))) ||
        !put("__qualname__", capi::steal(PyUnicode_FromString("Tokenizer"))) ||
        !put("__doc__", capi::steal(PyUnicode_FromString(tokenizer_doc))) ||
        !put("__init__", fn(init_spec)) ||
        !put("from_file", wrap(classmethod, from_file_spec)) ||
        !put("from_dataset", wrap(classmethod, from_dataset_spec)) ||
        !put("__len__", fn(len_spec)) ||
        !put("num_classes", wrap(property, num_classes_spec)) ||
        !put("encode", fn(encode_spec)) || !put("can_encode", fn(can_encode_spec)) ||
        !put("decode", fn(decode_spec)) || !put("decode_ctc", fn(decode_ctc_spec)))
        return {};
    Ref bases = capi::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    if (!bases) return {};
    return capi::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO",
                                             "Tokenizer", bases.get(), ns.get()));
}

int exec(PyObject* module, State& st) {
    st.os = capi::import_module(module, "os");
    if (!st.os) return -1;

    auto* cache = new Cache();
    st.cache = capi::steal(PyCapsule_New(cache, nullptr, free_cache));
    if (!st.cache) {
        delete cache;
        return -1;
    }
    if (!capi::intern_all({{&st.name_charset, "charset"}, {&st.name_stoi, "stoi"},
                           {&st.name_itos, "itos"}, {&st.name_from_file, "from_file"},
                           {&st.name_read, "read"}, {&st.name_close, "close"},
                           {&st.name_open, "open"}, {&st.name_path, "path"},
                           {&st.name_join, "join"}, {&st.file_name, "charset.txt"},
                           {&st.utf8, "utf-8"}, {&st.array_module_name, "array"},
                           {&st.array_type_name, "array"}, {&st.numpy_module_name, "numpy"},
                           {&st.ndarray_name, "ndarray"}}))
        return -1;
    st.encoding_kw = capi::steal(Py_BuildValue("(s)", "encoding"));
    st.empty = st.encoding_kw ? capi::steal(PyUnicode_FromString("")) : capi::Ref();
    if (!st.empty) return -1;

    if (!capi::add_object(module, "BLANK", capi::steal(PyLong_FromLong(0)))) return -1;
    return capi::add_object(module, "Tokenizer",
                            make_tokenizer_class(module, st.function_type.get()))
               ? 0
               : -1;
}

}  // namespace

VELKOR_MODULE(charset, State, exec, "Character set and CTC tokenizer.")
