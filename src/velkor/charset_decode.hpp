// velkor.charset: decoding, index sequences to text.
//
// `decode` and `decode_ctc` read lists, tuples and numeric buffers in place
// through a table made from `itos` (index to code point), trusted only while
// the dict is provably unchanged; anything else goes element by element, as
// the interpreter would.
#pragma once

#include "charset_buffer.hpp"
#include "charset_state.hpp"
#include "interp/critical.hpp"
#include "interp/errors.hpp"
#include "interp/nogil.hpp"
#include "interp/number.hpp"
#include "interp/str.hpp"
#include "interp/str_builder.hpp"
#include "core/buffer_format.hpp"
#include "core/ctc.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

namespace velkor::charset {
namespace {

namespace buf = core::buffer_format;

// ---------------------------------------------------------------------------
// The table.


// itos: index to code point, dense.  Exact int keys compare by value; the
// values must be exact one-character strs so that joining them is writing
// their code points.  Key 0 is the blank, never looked up.
// Out of line: made once for many calls, it would only spread the decoders'
// hot paths over more of the instruction cache.
[[gnu::noinline]] std::shared_ptr<const ctc::DecodeTable> build_decode_table(
    PyObject* itos) {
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
    while (PyDict_Next(itos, &pos, &key, &value))
        t->set(static_cast<size_t>(PyLong_AsLongLong(key)), PyUnicode_READ_CHAR(value, 0));
    return t;
}

// itos: index to label, any exact str (a tokenizer made from labels), with
// the same conditions on the keys.
std::shared_ptr<const ctc::LabelTable> build_label_table(PyObject* itos) {
    const Py_ssize_t n = PyDict_GET_SIZE(itos);
    long long top = 0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(itos, &pos, &key, &value)) {
        if (!PyLong_CheckExact(key) || !PyUnicode_CheckExact(value)) return nullptr;
        int overflow = 0;
        const long long k = PyLong_AsLongLongAndOverflow(key, &overflow);
        if (overflow || k < 0) return nullptr;
        if (k > top) top = k;
    }
    if (top > 2 * static_cast<long long>(n) + 1024) return nullptr;
    auto t = std::make_shared<ctc::LabelTable>(static_cast<size_t>(top));
    pos = 0;
    while (PyDict_Next(itos, &pos, &key, &value)) {
        const size_t k = static_cast<size_t>(PyLong_AsLongLong(key));
        interp::with_code_points(value, [&](auto p, size_t len) { t->set(k, p, len); });
    }
    return t;
}

// What a decode reads its indices through: the table of one code point an
// index, or that of labels of any length.
struct DecodeTables {
    std::shared_ptr<const ctc::DecodeTable> table;
    std::shared_ptr<const ctc::LabelTable> labels;
};
// One decode in progress: the dictionary, its table (null: look every index
// up), the output and the CTC rule's previous value.
struct Decoder {
    PyObject* itos;
    const ctc::DecodeTable* table;  // valid until Python code next runs, or held
    ctc::Rule rule;
    int64_t blank = 0;
    const ctc::LabelTable* labels = nullptr;  // instead of `table`
    // Which state of `itos` the table was made for, where tables are kept.
    const DictStamps* stamps = nullptr;
    uint64_t stamp = 0;
    bool kept = false;
    // A value that is not a one-character str (possible only when a caller
    // has put one into `itos`) turns it into a list of the pieces.
    interp::StrBuilder out{};
    ctc::Cursor cur{};
    Ref prev_big{};  // the previous value when it does not fit int64
    ctc::Miss miss{};  // after a failed run(): the first unknown index

    // Indices through the table; false at the first unknown one, which
    // `miss` names (its position in this run and its value).  S says
    // whether the indices are the caller's memory or our own (converted).
    // Touches no Python object, so it may run without the GIL.
    uint32_t max_cp() const { return labels ? labels->max_cp() : table->max_cp(); }

    template <ctc::Source S, class T>
    bool run(const T* k, size_t n) {
        if (labels) return run_labels(k, n);
        // The two widths written out: through one generic lambda the
        // compiler no longer folds run() into its callers (a short decode
        // ran 3% more instructions).
        if (table->max_cp() > 0xFF) out.widen();
        if (out.wide()) {
            Py_UCS4* dst = out.room<Py_UCS4>(n);
            const size_t w =
                rule == ctc::Rule::ctc
                    ? ctc::decode_indices<ctc::Rule::ctc, S>(*table, k, n, cur, dst, miss,
                                                                blank)
                    : ctc::decode_indices<ctc::Rule::plain, S>(*table, k, n, cur, dst,
                                                                  miss, blank);
            out.commit<Py_UCS4>(n, w, cur.max_cp);
        } else {
            uint8_t* dst = out.room<uint8_t>(n);
            const size_t w =
                rule == ctc::Rule::ctc
                    ? ctc::decode_indices<ctc::Rule::ctc, S>(*table, k, n, cur, dst, miss,
                                                                blank)
                    : ctc::decode_indices<ctc::Rule::plain, S>(*table, k, n, cur, dst,
                                                                  miss, blank);
            out.commit<uint8_t>(n, w, cur.max_cp);
        }
        return miss.at == n;
    }

    // The same through labels: n indices give at most n * max_len code
    // points.
    template <class T>
    bool run_labels(const T* k, size_t n) {
        // The short labels' writes run kShort - 1 units past the last.
        const size_t room = n * labels->max_len() + ctc::LabelTable::kShort;
        auto write = [&](auto* dst) {
            using CU = std::remove_pointer_t<decltype(dst)>;
            const size_t w =
                rule == ctc::Rule::ctc
                    ? ctc::decode_label_indices<ctc::Rule::ctc>(*labels, k, n, cur, dst, miss, blank)
                    : ctc::decode_label_indices<ctc::Rule::plain>(*labels, k, n, cur, dst,
                                                                     miss, blank);
            out.commit<CU>(room, w, cur.max_cp);
        };
        if (labels->max_cp() > 0xFF) out.widen();
        if (out.wide()) write(out.room<Py_UCS4>(room));
        else write(out.room<uint8_t>(room));
        return miss.at == n;
    }

    // One element by the interpreter's rules: int(), then the CTC
    // comparison, then the lookup in `itos` itself.
    bool decode_object(PyObject* item) {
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
        if (!big && v == blank) return true;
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
    d.out.reserve(static_cast<size_t>(n0), d.max_cp() > 0xFF);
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
        // Tests rather than a switch: a jump table's one indirect jump, to
        // `next` and then to `done` in every short call, was mispredicted
        // once a call.
        if (end == End::done) return Fast::done;
        if (end != End::next) [[unlikely]] {
            if (end == End::other) return Fast::generic;
            if (end == End::miss) {
                if (PyLong_CheckExact(at.get())) return key_error(at.get()), Fast::failed;
                return miss_error(d.miss), Fast::failed;
            }
            // End::stop: int() of this item fails, or gives an int beyond
            // every index.
            Ref k = capi::steal(PyNumber_Long(at.get()));
            if (k) key_error(k.get());
            return Fast::failed;
        }
        if (!work.step(m)) return Fast::failed;
        if (d.kept && !d.stamps->current(d.itos, d.stamp)) {
            resume = base + static_cast<Py_ssize_t>(m);
            return Fast::generic;
        }
    }
}

// The decode table of an exact dict: the kept one in place, or where tables
// cannot be kept, one made for this call and owned by `owned`.  With Hold::yes,
// `owned` takes a share in a kept one too, so that it outlives code run
// meanwhile.  The decoder learns which state of the dict the table is for.
// Where the values are not all one character, the table of labels serves.
bool decode_table(State& st, Decoder& d, DecodeTables& owned, Hold hold) {
    Table<ctc::DecodeTable> t = st.dec.find(d.itos, st.stamps, build_decode_table, hold);
    d.stamps = &st.stamps;
    if (t.p) {
        owned.table = std::move(t.share);
        d.stamp = t.stamp;
        d.kept = t.kept;
        d.table = t.p;
        return true;
    }
    Table<ctc::LabelTable> l = st.labels.find(d.itos, st.stamps, build_label_table, hold);
    owned.labels = std::move(l.share);
    d.stamp = l.stamp;
    d.kept = l.kept;
    d.labels = l.p;
    return l.p != nullptr;
}

// The same for a caller that decodes without a Decoder.
const ctc::DecodeTable* decode_table(State& st, PyObject* itos,
                                     std::shared_ptr<const ctc::DecodeTable>& owned, Hold hold) {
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

// The buffer of `o` where reading it gives what iterating `o` gives (see
// iterates_as_buffer); false, with no exception, for any other object or
// where the buffer is refused: iteration then reports whatever is wrong in
// its own words.
bool items_buffer(State& st, PyObject* o, BufferView& b) {
    const BufferTypeNames types{st.str_array.get(), st.str_numpy.get(), st.str_ndarray.get()};
    if (!iterates_as_buffer(o, types)) return false;
    if (b.get(o, PyBUF_RECORDS_RO)) return true;
    PyErr_Clear();
    return false;
}

Fast decode_buffer(Decoder& d, State& st, PyObject* o, DecodeTables& owned) {
    BufferView b;
    if (!items_buffer(st, o, b)) return Fast::generic;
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
    if (!decode_table(st, d, owned, hold_for(n))) return Fast::generic;
    if (n == 0) return Fast::done;
    if (stride == 0) return decode_repeated(d, *fmt, base, n);
    // The whole output is reserved ahead only where it is no larger than
    // the memory the items span (which the exporter holds); beyond, it grows
    // as it is written.
    const bool wide = d.max_cp() > 0xFF;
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
    const std::optional<int64_t> blank = blank_of(st, self);
    if (!blank) return nullptr;
    DecodeTables owned;
    Decoder d{.itos = itos.get(), .table = nullptr, .rule = rule, .blank = *blank};
    const bool exact = PyDict_CheckExact(itos.get());

    // The in-place paths run no Python code between taking the table and
    // their last use of it, except to answer signals in long work, which
    // holds a share in it.
    const bool seq = PyList_CheckExact(indices) || PyTuple_CheckExact(indices);
    auto seq_size = [&] {
        return PyList_CheckExact(indices) ? PyList_GET_SIZE(indices) : PyTuple_GET_SIZE(indices);
    };
    if (exact && seq &&
        decode_table(st, d, owned, hold_for(static_cast<size_t>(seq_size())))) {
        Py_ssize_t resume = 0;
        switch (decode_items(d, indices, resume)) {
            case Fast::done: return d.out.finish(st.str_empty.get());
            case Fast::failed: return nullptr;
            case Fast::generic: break;
        }
        // Item by item from here, as the sequence's iterator would go on.
        d.table = nullptr;
        d.labels = nullptr;
        interp::Yielding work;
        for (Py_ssize_t i = resume;; ++i) {
            Ref item = PyList_CheckExact(indices)
                           ? interp::list_item(indices, i)
                           : (i < PyTuple_GET_SIZE(indices)
                                  ? capi::borrow(PyTuple_GET_ITEM(indices, i))
                                  : Ref());
            if (!item) break;
            if (!d.decode_object(item.get()) || !work.step()) return nullptr;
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
    d.labels = nullptr;
    Ref it = capi::steal(PyObject_GetIter(indices));
    if (!it) return nullptr;
    interp::Yielding work;
    while (Ref item = capi::steal(PyIter_Next(it.get())))
        if (!d.decode_object(item.get()) || !work.step()) return nullptr;
    if (PyErr_Occurred()) return nullptr;
    return d.out.finish(st.str_empty.get());
}

// ---------------------------------------------------------------------------
// What a failed decode says to do, as notes on its error, whose type and
// text (the interpreter's) stay as they are.

// The tokenizer's num_classes; nullopt where it cannot be had (the error
// that reading it raised is dropped: it is only for a note).
std::optional<Py_ssize_t> classes_for_note(State& st, PyObject* self) {
    Ref charset = getattr(self, st.str_charset);
    const Py_ssize_t n = charset ? PyObject_Size(charset.get()) : -1;
    if (n < 0 || n == PY_SSIZE_T_MAX) {
        PyErr_Clear();
        return std::nullopt;
    }
    return n + 1;
}

// A KeyError for an index: which index, and which there are.  `row` names
// the batch row that failed (-1: no batch).  Everything the note needs is
// read while the exception is held aside: it may run code (the charset's
// length) and fail, which only loses the note.
void note_index_error(State& st, PyObject* self, Py_ssize_t row) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return;
    Ref exc = interp::take_exception();
    Ref note = [&]() -> Ref {
        Ref args = capi::steal(PyObject_GetAttrString(exc.get(), "args"));
        if (!args || !PyTuple_Check(args.get()) || PyTuple_GET_SIZE(args.get()) != 1 ||
            !PyLong_Check(PyTuple_GET_ITEM(args.get(), 0)))
            return {};
        PyObject* index = PyTuple_GET_ITEM(args.get(), 0);
        const std::optional<Py_ssize_t> classes = classes_for_note(st, self);
        if (!classes) return {};
        int overflow = 0;
        const long long k = PyLong_AsLongLongAndOverflow(index, &overflow);
        Ref where = capi::steal(row < 0 ? PyUnicode_FromString("")
                                        : PyUnicode_FromFormat("row %zd: ", row));
        if (!where) return {};
        if (!overflow && k >= 0 && k < *classes)
            return capi::steal(PyUnicode_FromFormat(
                "%Uindex %S has no entry in itos (num_classes is %zd)", where.get(), index,
                *classes));
        return capi::steal(PyUnicode_FromFormat(
            "%Uindex %S is not a class of this tokenizer: num_classes is %zd, indices 0 to %zd "
            "(0 the blank)",
            where.get(), index, *classes, *classes - 1));
    }();
    PyErr_Clear();
    interp::restore_exception(std::move(exc));
    if (note) interp::add_note(std::move(note));
}

// An array of too many dimensions for the call: a recogniser's
// log-probabilities (floats) where its argmax was meant, the call that
// takes them named by `search`; or a batch of indices where one sequence
// was meant, the call that takes it named by `batch` (nullptr: none).
void note_wrong_array(State& st, PyObject* indices, PyObject* error_type, int ndim,
                             const char* search, const char* batch) {
    if (!PyErr_ExceptionMatches(error_type)) return;
    Ref exc = interp::take_exception();
    enum { other, floats, ints } kind = other;
    {
        BufferView b;
        if (items_buffer(st, indices, b) && b->ndim > ndim) {
            const auto fmt = buf::parse_format(b->format, static_cast<size_t>(b->itemsize));
            if (fmt) kind = buf::is_float(*fmt) ? floats : ints;
        }
    }
    interp::restore_exception(std::move(exc));
    if (kind == floats)
        interp::add_note("pass argmax indices, or %s for log-probabilities", search);
    else if (kind == ints && batch)
        interp::add_note("pass one sequence of indices, or %s for a batch of them", batch);
}

// The notes of a failed decode or decode_ctc; returns nullptr.
[[gnu::cold, gnu::noinline]] PyObject* note_decode_failure(PyObject* module,
                                                                   PyObject* self,
                                                                   PyObject* indices,
                                                                   ctc::Rule rule) {
    State& st = State::of(module);
    note_index_error(st, self, -1);
    note_wrong_array(st, indices, PyExc_TypeError, 1, "beam_search",
                     rule == ctc::Rule::ctc ? "decode_ctc_batch" : "decode_batch");
    return nullptr;
}

PyObject* decode_noting(PyObject* module, PyObject* self, PyObject* indices,
                               ctc::Rule rule) {
    PyObject* s = decode_impl(module, self, indices, rule);
    if (!s) [[unlikely]]
        return note_decode_failure(module, self, indices, rule);
    return s;
}

PyObject* decode(PyObject* module, PyObject* self, PyObject* indices) {
    return decode_noting(module, self, indices, ctc::Rule::plain);
}

PyObject* decode_ctc(PyObject* module, PyObject* self, PyObject* indices) {
    return decode_noting(module, self, indices, ctc::Rule::ctc);
}

}  // namespace
}  // namespace velkor::charset
