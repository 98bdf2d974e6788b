// velkor.charset: the batch decoders and the CTC beam search.
//
// Included by charset.cpp inside its anonymous namespace, after the
// single-sequence decoders, whose state, tables and errors this glue shares.
// The work itself runs on rows of numeric buffers read once, on threads of
// our own when the caller asks for more than one and the work is long; the
// results become Python objects afterwards, with the GIL.
// What it includes, charset.cpp includes at its top (interp/workers.hpp,
// core/ctc_beam.hpp, <string>).
#pragma once

namespace beam = core::ctc_beam;

// ---------------------------------------------------------------------------
// Arguments.

// An integer argument as __index__ gives it, clamped to Py_ssize_t.
bool index_arg(PyObject* o, Py_ssize_t& out) {
    Ref k = capi::steal(PyNumber_Index(o));
    if (!k) return false;
    out = PyNumber_AsSsize_t(k.get(), nullptr);
    return !(out == -1 && PyErr_Occurred());
}

bool workers_arg(PyObject* o, size_t& out) {
    Py_ssize_t w;
    return index_arg(o, w) && interp::worker_count(w, out);
}

// "(64, 40, 36)"
std::string shape_text(const Py_buffer& b) {
    std::string s = "(";
    for (int i = 0; i < b.ndim; ++i) {
        if (i) s += ", ";
        s += std::to_string(b.shape[i]);
    }
    if (b.ndim == 1) s += ",";
    return s + ")";
}

const char* elem_name(buf::Elem e) {
    switch (e) {
        case buf::Elem::i8: return "int8";
        case buf::Elem::i16: return "int16";
        case buf::Elem::i32: return "int32";
        case buf::Elem::i64: return "int64";
        case buf::Elem::u8: return "uint8";
        case buf::Elem::u16: return "uint16";
        case buf::Elem::u32: return "uint32";
        case buf::Elem::u64: return "uint64";
        case buf::Elem::boolean: return "bool";
        case buf::Elem::f16: return "float16";
        case buf::Elem::f32: return "float32";
        case buf::Elem::f64: return "float64";
    }
    return "?";
}

// `lengths` (None or a sequence of ints) for `rows` rows of at most `frames`
// items: out empty for None.
bool lengths_arg(PyObject* o, size_t rows, size_t frames, std::vector<size_t>& out) {
    out.clear();
    if (o == Py_None) return true;
    // A tuple of the items, taken at once: a list changed meanwhile by
    // another thread gives one state of it.
    Ref items = capi::steal(PySequence_Tuple(o));
    if (!items) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    if (static_cast<size_t>(n) != rows) {
        PyErr_Format(PyExc_ValueError, "lengths has %zd entries for a batch of %zu", n, rows);
        return false;
    }
    out.reserve(rows);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_ssize_t v;
        if (!index_arg(PyTuple_GET_ITEM(items.get(), i), v)) return false;
        if (v < 0 || static_cast<size_t>(v) > frames) {
            PyErr_Format(PyExc_ValueError, "lengths[%zd] is %zd, outside 0..%zu", i, v, frames);
            return false;
        }
        out.push_back(static_cast<size_t>(v));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Batch decoding.

// One decoded row: where its code units lie in the arena, how many, and the
// widest code point among them; or why it failed.
struct RowOut {
    size_t at = 0, len = 0;
    uint32_t max_cp = 0;
    enum class Fail : unsigned char { none, miss, stop } fail = Fail::none;
    ctc::Miss miss;
    buf::Stopped why;
};

// Decodes one row (n items from `base`, `stride` bytes apart) into `out`,
// which has room for n code units.  Runs without the GIL.
template <ctc::Rule R, class CU>
void decode_row(const ctc::DecodeTable& table, buf::ElementFormat fmt, const char* base,
                ptrdiff_t stride, size_t n, CU* out, RowOut& r) {
    ctc::Cursor cur;
    auto direct = [&](auto tag) -> std::optional<bool> {
        using T = decltype(tag);
        if (stride != static_cast<ptrdiff_t>(sizeof(T)) ||
            reinterpret_cast<uintptr_t>(base) % alignof(T) != 0)
            return std::nullopt;
        r.len = ctc::decode_indices<R>(table, reinterpret_cast<const T*>(base), n, cur,
                                              out, r.miss);
        if (r.miss.at != n) r.fail = RowOut::Fail::miss;
        return true;
    };
    if (!buf::with_native_int(fmt, direct)) {
        int64_t block[kBlock];
        size_t w = 0;
        for (size_t start = 0; start < n; start += kBlock) {
            const size_t m = std::min(n - start, kBlock);
            const size_t got = buf::convert_items(
                fmt, base + static_cast<ptrdiff_t>(start) * stride, stride, m, block, r.why);
            ctc::Miss miss;
            w += ctc::decode_run<R, ctc::Source::own>(table, block, got, cur, out + w, miss);
            if (miss.at != got) {
                r.fail = RowOut::Fail::miss;
                r.miss = miss;
                return;
            }
            if (r.why.why != buf::Stop::none) {
                r.fail = RowOut::Fail::stop;
                return;
            }
        }
        r.len = w;
    }
    r.max_cp = table.dense_ascii() ? 0x7F : cur.max_cp;
}

// A 2-D numeric buffer decoded row by row through the table, or
// Fast::generic when it is not one.
Fast decode_rows_buffer(State& st, PyObject* self_itos, PyObject* o, PyObject* lengths_obj,
                        size_t workers, ctc::Rule rule, Ref& result) {
    const BufferTypeNames types{st.str_array.get(), st.str_numpy.get(),
                                      st.str_ndarray.get()};
    if (!iterates_as_buffer(o, types)) return Fast::generic;
    BufferView b;
    if (!b.get(o, PyBUF_RECORDS_RO)) {
        PyErr_Clear();
        return Fast::generic;
    }
    if (b->suboffsets) return Fast::generic;
    if (b->ndim != 2) {
        PyErr_Format(PyExc_ValueError,
                     "indices must be 2-dimensional (batch, frames), got shape %s",
                     shape_text(*b).c_str());
        return Fast::failed;
    }
    const auto fmt = buf::parse_format(b->format, static_cast<size_t>(b->itemsize));
    if (!fmt) return Fast::generic;
    const size_t rows = static_cast<size_t>(b->shape[0]);
    const size_t frames = static_cast<size_t>(b->shape[1]);
    std::vector<size_t> lengths;
    if (!lengths_arg(lengths_obj, rows, frames, lengths)) return Fast::failed;
    std::shared_ptr<const ctc::DecodeTable> owned;
    // Held: the rows are decoded without the GIL.
    const ctc::DecodeTable* table = decode_table(st, self_itos, owned, true);
    if (!table) return Fast::generic;
    if (!owned) return Fast::generic;
    const bool wide = table->max_cp() > 0xFF;
    const char* base = static_cast<const char*>(b->buf);
    const ptrdiff_t s0 = b->strides[0], s1 = b->strides[1];

    std::vector<RowOut> out(rows);
    size_t total = 0;
    for (size_t r = 0; r < rows; ++r) {
        out[r].at = total;
        total += lengths.empty() ? frames : lengths[r];
    }
    std::unique_ptr<uint8_t[]> narrow;
    std::unique_ptr<uint32_t[]> wide_units;
    try {
        if (wide) wide_units.reset(new uint32_t[total ? total : 1]);
        else narrow.reset(new uint8_t[total ? total : 1]);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return Fast::failed;
    }
    // Rows after one that failed need no decoding: the first failure is the
    // one reported.
    std::atomic<size_t> first_failed{rows};
    interp::RowWork work(rows, total, workers);
    const bool done = work.run([&](size_t, size_t r, auto&&) {
        if (r > first_failed.load(std::memory_order_relaxed)) return;
        const size_t n = lengths.empty() ? frames : lengths[r];
        const char* row = base + static_cast<ptrdiff_t>(r) * s0;
        RowOut& ro = out[r];
        if (wide) {
            if (rule == ctc::Rule::ctc)
                decode_row<ctc::Rule::ctc>(*table, *fmt, row, s1, n, wide_units.get() + ro.at, ro);
            else
                decode_row<ctc::Rule::plain>(*table, *fmt, row, s1, n, wide_units.get() + ro.at, ro);
        } else {
            if (rule == ctc::Rule::ctc)
                decode_row<ctc::Rule::ctc>(*table, *fmt, row, s1, n, narrow.get() + ro.at, ro);
            else
                decode_row<ctc::Rule::plain>(*table, *fmt, row, s1, n, narrow.get() + ro.at, ro);
        }
        if (ro.fail != RowOut::Fail::none) {
            size_t cur = first_failed.load();
            while (r < cur && !first_failed.compare_exchange_weak(cur, r)) {
            }
        }
    });
    if (!done) return Fast::failed;
    const size_t failed = first_failed.load();
    if (failed < rows) {
        const RowOut& ro = out[failed];
        if (ro.fail == RowOut::Fail::miss) miss_error(ro.miss);
        else stopped_error(*fmt, ro.why);
        return Fast::failed;
    }
    Ref list = capi::steal(PyList_New(static_cast<Py_ssize_t>(rows)));
    if (!list) return Fast::failed;
    for (size_t r = 0; r < rows; ++r) {
        const RowOut& ro = out[r];
        Ref s;
        if (ro.len == 0) {
            s = st.str_empty.copy();
        } else if (wide) {
            const uint32_t* u = wide_units.get() + ro.at;
            s = interp::build_str(static_cast<Py_ssize_t>(ro.len), ro.max_cp, [&](auto* d) {
                using CU = std::remove_reference_t<decltype(*d)>;
                for (size_t i = 0; i < ro.len; ++i) d[i] = static_cast<CU>(u[i]);
            });
        } else {
            s = capi::steal(PyUnicode_New(static_cast<Py_ssize_t>(ro.len),
                                          ro.max_cp < 0x80 ? 0x7F : 0xFF));
            if (s) std::memcpy(PyUnicode_DATA(s.get()), narrow.get() + ro.at, ro.len);
        }
        if (!s) return Fast::failed;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(r), s.release());
    }
    result = std::move(list);
    return Fast::done;
}

// Row by row through the single-sequence decoder: anything that is not a
// 2-D numeric buffer read through the table.
PyObject* decode_rows_generic(PyObject* module, PyObject* self, PyObject* indices,
                              PyObject* lengths_obj, ctc::Rule rule) {
    Ref rows = capi::steal(PySequence_Tuple(indices));
    if (!rows) return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(rows.get());
    std::vector<Py_ssize_t> cut;
    if (lengths_obj != Py_None) {
        Ref items = capi::steal(PySequence_Tuple(lengths_obj));
        if (!items) return nullptr;
        if (PyTuple_GET_SIZE(items.get()) != n) {
            PyErr_Format(PyExc_ValueError, "lengths has %zd entries for a batch of %zd",
                         PyTuple_GET_SIZE(items.get()), n);
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_ssize_t v;
            if (!index_arg(PyTuple_GET_ITEM(items.get(), i), v)) return nullptr;
            const Py_ssize_t size = PyObject_Size(PyTuple_GET_ITEM(rows.get(), i));
            if (size < 0) return nullptr;
            if (v < 0 || v > size) {
                PyErr_Format(PyExc_ValueError, "lengths[%zd] is %zd, outside 0..%zd", i, v,
                             size);
                return nullptr;
            }
            cut.push_back(v);
        }
    }
    Ref list = capi::steal(PyList_New(n));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* row = PyTuple_GET_ITEM(rows.get(), i);
        Ref piece = cut.empty() ? capi::borrow(row)
                                : capi::steal(PySequence_GetSlice(row, 0, cut[static_cast<size_t>(i)]));
        if (!piece) return nullptr;
        Ref s = capi::steal(decode_impl(module, self, piece.get(), rule));
        if (!s) return nullptr;
        PyList_SET_ITEM(list.get(), i, s.release());
    }
    return list.release();
}

PyObject* decode_batch_impl(PyObject* module, PyObject* self, PyObject* indices,
                            PyObject* lengths, PyObject* workers_obj, ctc::Rule rule) {
    size_t workers;
    if (!workers_arg(workers_obj, workers)) return nullptr;
    State& st = State::of(module);
    Ref itos = getattr(self, st.str_itos);
    if (!itos) return nullptr;
    if (PyDict_CheckExact(itos.get())) {
        Ref result;
        switch (decode_rows_buffer(st, itos.get(), indices, lengths, workers, rule, result)) {
            case Fast::done: return result.release();
            case Fast::failed: return nullptr;
            case Fast::generic: break;
        }
    }
    return decode_rows_generic(module, self, indices, lengths, rule);
}

PyObject* decode_batch(PyObject* module, PyObject* self, PyObject* indices, PyObject* lengths,
                       PyObject* workers) {
    return decode_batch_impl(module, self, indices, lengths, workers, ctc::Rule::plain);
}

PyObject* decode_ctc_batch(PyObject* module, PyObject* self, PyObject* indices,
                           PyObject* lengths, PyObject* workers) {
    return decode_batch_impl(module, self, indices, lengths, workers, ctc::Rule::ctc);
}

// ---------------------------------------------------------------------------
// Beam search.

// What each class spells, read from the tokenizer at the call: through the
// decode table for an exact dict of one-character strs, else itos[k] for
// each class, any str.  The number of classes is checked first.
bool alphabet_of(State& st, PyObject* self, size_t classes, const Py_buffer& b,
                 beam::Alphabet& a) {
    Ref charset = getattr(self, st.str_charset);
    if (!charset) return false;
    const Py_ssize_t n = PyObject_Size(charset.get());
    if (n < 0) return false;
    if (classes != static_cast<size_t>(n) + 1) {
        PyErr_Format(PyExc_ValueError,
                     "log_probs has %zu classes (shape %s), the tokenizer's num_classes is %zd",
                     classes, shape_text(b).c_str(), n + 1);
        return false;
    }
    Ref itos = getattr(self, st.str_itos);
    if (!itos) return false;
    if (PyDict_CheckExact(itos.get())) {
        std::shared_ptr<const ctc::DecodeTable> owned;
        const ctc::DecodeTable* t = decode_table(st, itos.get(), owned, false);
        if (t && t->size() >= classes && t->knows_all_below(classes)) {
            // Copied before any other code runs: the table may go then.
            a = beam::single_code_points({t->code_points().data(), classes});
            return true;
        }
    }
    a = beam::Alphabet{};
    a.start.assign(classes, 0);
    bool single = true;
    for (size_t k = 1; k < classes; ++k) {
        Ref key = capi::steal(PyLong_FromSize_t(k));
        Ref v = key ? capi::steal(PyObject_GetItem(itos.get(), key.get())) : Ref();
        if (!v) return false;
        if (!PyUnicode_Check(v.get())) {
            PyErr_Format(PyExc_TypeError, "itos[%zu] must be a str, not %.200s", k,
                         Py_TYPE(v.get())->tp_name);
            return false;
        }
        const Py_ssize_t len = PyUnicode_GET_LENGTH(v.get());
        single &= len == 1;
        for (Py_ssize_t i = 0; i < len; ++i) a.cps.push_back(PyUnicode_READ_CHAR(v.get(), i));
        a.start[k] = static_cast<uint32_t>(a.cps.size());
    }
    if (single) {
        std::vector<uint32_t> sorted(a.cps);
        std::sort(sorted.begin(), sorted.end());
        a.distinct = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    }
    return true;
}

// The log-probabilities: a float32 or float64 buffer of `ndim` dimensions,
// its last axis the classes.
bool log_probs_buffer(PyObject* o, int ndim, BufferView& b, buf::ElementFormat& fmt) {
    if (!PyObject_CheckBuffer(o)) {
        PyErr_Format(PyExc_TypeError,
                     "log_probs must be a float32 or float64 array (buffer protocol), not "
                     "'%.200s'",
                     Py_TYPE(o)->tp_name);
        return false;
    }
    if (!b.get(o, PyBUF_RECORDS_RO)) return false;
    const auto f = buf::parse_format(b->format, static_cast<size_t>(b->itemsize));
    if (!f || (f->elem != buf::Elem::f32 && f->elem != buf::Elem::f64)) {
        PyErr_Format(PyExc_TypeError, "log_probs must be float32 or float64, not %s (format '%s')",
                     f ? elem_name(f->elem) : "a non-numeric type", b->format ? b->format : "B");
        return false;
    }
    if (b->ndim != ndim) {
        PyErr_Format(PyExc_ValueError, "log_probs must be %d-dimensional %s, got shape %s", ndim,
                     ndim == 2 ? "(frames, classes)" : "(batch, frames, classes)",
                     shape_text(*b).c_str());
        return false;
    }
    if (b->suboffsets) {
        PyErr_SetString(PyExc_TypeError, "log_probs must not be an indirect buffer");
        return false;
    }
    fmt = *f;
    return true;
}

// Why one crop failed.
struct CropFail {
    enum class Kind : unsigned char { none, bad, overflow } kind = Kind::none;
    size_t frame = 0, klass = 0;
    double value = 0.0;
};

// Room for values, not initialised: every one is written before use.
template <class T>
struct Room {
    std::unique_ptr<T[]> p;
    size_t n = 0;
    T* get(size_t want) {
        if (want > n) {
            p.reset();
            n = 0;
            p.reset(new T[want]);
            n = want;
        }
        return p.get();
    }
};

// Per thread: the row read once into our memory, and the search; a cache
// line of its own, since each thread writes its own all the time.
struct alignas(64) CropScratch {
    Room<float> f32;
    Room<double> f64;
    beam::Searcher searcher;
    Room<float>& room(float*) { return f32; }
    Room<double>& room(double*) { return f64; }
};

template <class T>
void byteswap_all(T* v, size_t n) {
    using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    for (size_t i = 0; i < n; ++i) {
        Bits b;
        std::memcpy(&b, v + i, sizeof b);
        b = buf::detail::byteswap(b);
        std::memcpy(v + i, &b, sizeof b);
    }
}

// One crop: `frames` rows of `classes` values, each row copied once into
// our memory and checked as the search comes to it.  Runs without the GIL.
template <class T, class Poll>
void search_crop(const beam::Alphabet& a, bool swap, const char* base, ptrdiff_t s_frame,
                 ptrdiff_t s_class, size_t frames, size_t width, size_t top_k,
                 CropScratch& sc, beam::Candidates& out, CropFail& fail, Poll&& poll) {
    const size_t classes = a.classes();
    T* row = sc.room(static_cast<T*>(nullptr)).get(classes);
    auto rows = [&](size_t f) -> const T* {
        beam::copy_once(base + static_cast<ptrdiff_t>(f) * s_frame, s_class, classes, row);
        if (swap) byteswap_all(row, classes);
        const size_t bad = beam::first_bad(row, classes);
        if (bad == classes) return row;
        fail.kind = CropFail::Kind::bad;
        fail.frame = f;
        fail.klass = bad;
        fail.value = static_cast<double>(row[bad]);
        return nullptr;
    };
    const beam::Status s = sc.searcher.run_rows(a, rows, frames, width, top_k, out, poll);
    if (s == beam::Status::overflow) {
        fail.kind = CropFail::Kind::overflow;
        fail.frame = sc.searcher.overflow_frame;
    }
}

void raise_crop_fail(const CropFail& fail, size_t crop, bool batch) {
    if (fail.kind == CropFail::Kind::bad) {
        const char* what = std::isnan(fail.value) ? "nan" : "inf";
        if (batch)
            PyErr_Format(PyExc_ValueError,
                         "log_probs[%zu, %zu, %zu] is %s (crop %zu, frame %zu, class %zu)", crop,
                         fail.frame, fail.klass, what, crop, fail.frame, fail.klass);
        else
            PyErr_Format(PyExc_ValueError, "log_probs[%zu, %zu] is %s (frame %zu, class %zu)",
                         fail.frame, fail.klass, what, fail.frame, fail.klass);
        return;
    }
    if (batch)
        PyErr_Format(PyExc_OverflowError,
                     "log_probs of crop %zu sum past the largest float at frame %zu", crop,
                     fail.frame);
    else
        PyErr_Format(PyExc_OverflowError, "log_probs sum past the largest float at frame %zu",
                     fail.frame);
}

// One crop's candidates as [(text, log p), ...].
Ref candidates_list(State& st, const beam::Candidates& c) {
    Ref list = capi::steal(PyList_New(static_cast<Py_ssize_t>(c.size())));
    if (!list) return {};
    for (size_t i = 0; i < c.size(); ++i) {
        const std::span<const uint32_t> t = c.text(i);
        uint32_t top = 0;
        for (uint32_t cp : t) top = cp > top ? cp : top;
        Ref s = t.empty() ? st.str_empty.copy()
                          : interp::build_str(static_cast<Py_ssize_t>(t.size()), top, [&](auto* d) {
                                using CU = std::remove_reference_t<decltype(*d)>;
                                for (size_t j = 0; j < t.size(); ++j) d[j] = static_cast<CU>(t[j]);
                            });
        Ref p = s ? capi::steal(PyFloat_FromDouble(c.logp[i])) : Ref();
        Ref pair = p ? capi::steal(PyTuple_Pack(2, s.get(), p.get())) : Ref();
        if (!pair) return {};
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair.release());
    }
    return list;
}

size_t saturating_mul(size_t a, size_t b) {
    size_t r;
    return __builtin_mul_overflow(a, b, &r) ? SIZE_MAX : r;
}

// beam_search and beam_search_batch: `ndim` 2 for one crop, 3 for a batch.
PyObject* beam_search_impl(PyObject* module, PyObject* self, PyObject* log_probs,
                           PyObject* lengths_obj, PyObject* width_obj, PyObject* top_k_obj,
                           size_t workers, bool batch) {
    State& st = State::of(module);
    Py_ssize_t width, top_k;
    if (!index_arg(width_obj, width)) return nullptr;
    if (width < 1) {
        PyErr_Format(PyExc_ValueError, "beam_width must be at least 1, not %zd", width);
        return nullptr;
    }
    if (top_k_obj == Py_None) {
        top_k = width;
    } else {
        if (!index_arg(top_k_obj, top_k)) return nullptr;
        if (top_k < 1) {
            PyErr_Format(PyExc_ValueError, "top_k must be at least 1 or None, not %zd", top_k);
            return nullptr;
        }
    }
    BufferView b;
    buf::ElementFormat fmt;
    if (!log_probs_buffer(log_probs, batch ? 3 : 2, b, fmt)) return nullptr;
    const int ax = batch ? 1 : 0;
    const size_t crops = batch ? static_cast<size_t>(b->shape[0]) : 1;
    const size_t frames = static_cast<size_t>(b->shape[ax]);
    const size_t classes = static_cast<size_t>(b->shape[ax + 1]);
    const ptrdiff_t s_crop = batch ? b->strides[0] : 0;
    const ptrdiff_t s_frame = b->strides[ax], s_class = b->strides[ax + 1];
    std::vector<size_t> lengths;
    if (batch && !lengths_arg(lengths_obj, crops, frames, lengths)) return nullptr;
    beam::Alphabet alphabet;
    try {
        if (!alphabet_of(st, self, classes, *b, alphabet)) return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }

    // The work: frames x classes x beams, the beams at most beam_width.
    size_t steps = 0;
    for (size_t c = 0; c < crops; ++c) {
        const size_t n = lengths.empty() ? frames : lengths[c];
        steps = std::min(SIZE_MAX - 1, steps) +
                saturating_mul(saturating_mul(n, classes), static_cast<size_t>(width));
    }
    std::vector<beam::Candidates> out;
    std::vector<CropFail> fails;
    std::vector<CropScratch> scratch;
    std::atomic<size_t> first_failed{crops};
    interp::RowWork work(crops, steps, workers);
    try {
        out.resize(crops);
        fails.resize(crops);
        scratch.resize(work.slots());
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    const char* base = static_cast<const char*>(b->buf);
    const bool done = work.run([&](size_t slot, size_t c, auto&& keep_going) {
        if (c > first_failed.load(std::memory_order_relaxed)) return;
        const size_t n = lengths.empty() ? frames : lengths[c];
        const char* crop = base + static_cast<ptrdiff_t>(c) * s_crop;
        CropScratch& sc = scratch[slot];
        auto poll = [&](size_t) { return keep_going(); };
        if (fmt.elem == buf::Elem::f32)
            search_crop<float>(alphabet, fmt.swap, crop, s_frame, s_class, n,
                               static_cast<size_t>(width), static_cast<size_t>(top_k), sc,
                               out[c], fails[c], poll);
        else
            search_crop<double>(alphabet, fmt.swap, crop, s_frame, s_class, n,
                                static_cast<size_t>(width), static_cast<size_t>(top_k), sc,
                                out[c], fails[c], poll);
        if (fails[c].kind != CropFail::Kind::none) {
            size_t cur = first_failed.load();
            while (c < cur && !first_failed.compare_exchange_weak(cur, c)) {
            }
        }
    });
    if (!done) return nullptr;
    const size_t failed = first_failed.load();
    if (failed < crops) {
        raise_crop_fail(fails[failed], failed, batch);
        return nullptr;
    }
    if (!batch) return candidates_list(st, out[0]).release();
    Ref list = capi::steal(PyList_New(static_cast<Py_ssize_t>(crops)));
    if (!list) return nullptr;
    for (size_t c = 0; c < crops; ++c) {
        Ref one = candidates_list(st, out[c]);
        if (!one) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(c), one.release());
    }
    return list.release();
}

PyObject* beam_search(PyObject* module, PyObject* self, PyObject* log_probs,
                      PyObject* beam_width, PyObject* top_k) {
    return beam_search_impl(module, self, log_probs, Py_None, beam_width, top_k, 1, false);
}

PyObject* beam_search_batch(PyObject* module, PyObject* self, PyObject* log_probs,
                            PyObject* lengths, PyObject* beam_width, PyObject* top_k,
                            PyObject* workers_obj) {
    size_t workers;
    if (!workers_arg(workers_obj, workers)) return nullptr;
    return beam_search_impl(module, self, log_probs, lengths, beam_width, top_k, workers, true);
}

// ---------------------------------------------------------------------------
// Docstrings.

#define VELKOR_DECODE_BATCH_DOC(NAME, EXAMPLE)                                        \
    NAME "() of each row of a batch: a list of strings.\n"                              \
    "\n"                                                                                \
    "*indices* is a 2-D integer (or float, or bool) buffer of shape (batch,\n"          \
    "frames), such as a numpy array of the recogniser's argmax, or a sequence of\n"     \
    "1-D sequences.  Row i gives exactly what " NAME "() gives for it, cut at\n"        \
    "lengths[i] when *lengths* is given (one int per row, 0 to the row's\n"             \
    "length).  The first row that fails raises what " NAME "() raises for it.\n"        \
    "\n"                                                                                \
    "A buffer is read once, each row decoded without the GIL; *workers* threads\n"      \
    "share the rows (-1: one for each processor this process may use).  Short\n"       \
    "batches run on the calling thread whatever *workers* says.\n"                      \
    "\n"                                                                                \
    ">>> tok = Tokenizer(\"ABC\")\n" EXAMPLE

constexpr const char* kDecodeBatchDoc = VELKOR_DECODE_BATCH_DOC(
    "decode",
    ">>> tok.decode_batch([[1, 1, 0, 2], [3, 3]], lengths=[3, 2])\n"
    "['AA', 'CC']\n");

constexpr const char* kDecodeCtcBatchDoc = VELKOR_DECODE_BATCH_DOC(
    "decode_ctc",
    ">>> tok.decode_ctc_batch([[1, 1, 0, 1, 2], [3, 3, 0]])\n"
    "['AAB', 'C']\n");

#undef VELKOR_DECODE_BATCH_DOC

#define VELKOR_BEAM_SEARCH_RULES                                                       \
    "The search is the CTC prefix beam search.  The beams start as the empty text,\n"  \
    "with log p of ending in a blank 0 and of ending in a character -inf.  At each\n"  \
    "frame every beam (text t, ending in a blank b, ending in a character n, total\n"  \
    "p = logaddexp(b, n)) contributes, in beam order and then class order: to t\n"     \
    "ending in a blank, p + lp[0]; for each class k >= 1 spelling c: if t ends\n"      \
    "with c, to t ending in a character n + lp[k] and to t + c ending in a\n"          \
    "character b + lp[k]; otherwise to t + c ending in a character p + lp[k].\n"       \
    "Contributions to the same text add in log space.  The beam_width texts of\n"      \
    "highest total survive the frame; equal totals keep the order in which the\n"      \
    "texts were first contributed to.  After the last frame the survivors, by\n"       \
    "descending total, are the result, at most top_k of them (default\n"               \
    "beam_width), each with its total as its log p.  The search is exact: there\n"     \
    "is no pruning.\n"                                                                 \
    "\n"                                                                               \
    "-inf is a class that cannot fire at that frame.  A text whose total is -inf\n"    \
    "(probability 0) is never a candidate: it neither survives a frame nor appears\n"  \
    "in the result, so a list may be shorter than top_k, and empty when no text is\n"  \
    "possible.  No frames at all give [('', 0.0)].\n"                                  \
    "\n"                                                                               \
    "Class k spells what itos[k] holds when the call is made (any str; texts are\n"    \
    "compared as strings), and num_classes must equal the classes axis.  Sums are\n"   \
    "made in float64 whatever the input's type.\n"

constexpr const char* kBeamSearchDoc =
    "Candidate list of one crop: [(text, log p), ...], best first.\n"
    "\n"
    "*log_probs* is a float32 or float64 buffer (a numpy array, C-ordered or\n"
    "strided) of shape (frames, classes): natural-log probabilities, class 0 the\n"
    "CTC blank, finite or -inf.  The result is what fuse_candidates() takes as\n"
    "one view.\n"
    "\n" VELKOR_BEAM_SEARCH_RULES
    "\n"
    "Raises TypeError for a buffer of another type (naming it) or an object that\n"
    "is no buffer, ValueError for a shape of other than two dimensions or a\n"
    "classes axis other than num_classes (naming the shape), for NaN or +inf\n"
    "(naming the frame and class) and for beam_width or top_k below 1, and\n"
    "OverflowError when values far above any log-probability sum past the\n"
    "largest float.  The buffer is read once; a long search runs without the GIL\n"
    "and answers signals.\n"
    "\n"
    ">>> import array, math\n"
    ">>> tok = Tokenizer(\"AB\")\n"
    ">>> rows = [0.5, 0.4, 0.1, 0.6, 0.3, 0.1]  # two frames of blank, A, B\n"
    ">>> lp = memoryview(array.array(\"d\", map(math.log, rows))).cast(\"B\").cast(\"d\", (2, 3))\n"
    ">>> [(t, round(math.exp(p), 2)) for t, p in tok.beam_search(lp, beam_width=3)]\n"
    "[('A', 0.51), ('', 0.3), ('B', 0.12)]\n";

constexpr const char* kBeamSearchBatchDoc =
    "Candidate lists of a batch of crops: one beam_search() result a crop.\n"
    "\n"
    "*log_probs* is a float32 or float64 buffer of shape (batch, frames,\n"
    "classes); crop i is searched over its first lengths[i] frames when\n"
    "*lengths* is given (one int per crop, 0 to frames), over all of them\n"
    "otherwise, exactly as beam_search() searches it; frames past a crop's\n"
    "length are not read.  Errors are those of beam_search(), naming the crop\n"
    "(the first crop that fails), and ValueError for lengths of the wrong count\n"
    "or outside 0..frames.\n"
    "\n"
    "The buffer is read once and the crops searched without the GIL: *workers*\n"
    "threads share them (-1: one for each processor this process may use);\n"
    "Ctrl-C stops them within milliseconds.  Short batches run on the calling\n"
    "thread whatever *workers* says.\n"
    "\n" VELKOR_BEAM_SEARCH_RULES;

#undef VELKOR_BEAM_SEARCH_RULES
