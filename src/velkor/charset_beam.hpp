// velkor.charset: the CTC prefix beam search over one crop or a batch.
//
// The log-probabilities are read once, a frame at a time as the search
// comes to it, without the GIL; the crops of a batch are shared among
// threads of our own when the caller asks for more than one and the work is
// long; the candidate lists become Python objects afterwards, with the GIL.
#pragma once

#include "charset_buffer.hpp"
#include "charset_decode.hpp"
#include "charset_rows.hpp"
#include "charset_state.hpp"
#include "interp/str.hpp"
#include "interp/workers.hpp"
#include "core/buffer_format.hpp"
#include "core/ctc.hpp"
#include "core/ctc_beam.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace velkor::charset {

namespace beam = core::ctc_beam;

// One crop (beam_search) or a batch of them (beam_search_batch).
enum class Crops : bool { one, batch };

// The name of an element type, for errors.
inline const char* elem_name(buf::Elem e) {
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

// What each class spells, read from the tokenizer at the call: through the
// decode table for an exact dict of one-character strs, else itos[k] for
// each class, any str.  The number of classes is checked first.
inline bool alphabet_of(State& st, PyObject* self, size_t classes, const Py_buffer& b,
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
        const ctc::DecodeTable* t = decode_table(st, itos.get(), owned, Hold::no);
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
inline bool log_probs_buffer(PyObject* o, int ndim, BufferView& b, buf::ElementFormat& fmt) {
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

// The log-probabilities as the search reads them: crops x frames x classes
// values at their strides (one crop: no crop axis), each crop searched over
// its first frames_of(c) frames.
struct LogProbs {
    BufferView b;
    buf::ElementFormat fmt{};
    const char* base = nullptr;
    size_t crops = 1, frames = 0, classes = 0;
    ptrdiff_t s_crop = 0, s_frame = 0, s_class = 0;
    std::vector<size_t> lengths;  // empty: every crop has every frame

    size_t frames_of(size_t c) const { return lengths.empty() ? frames : lengths[c]; }
};

inline bool log_probs_of(PyObject* o, Crops kind, PyObject* lengths_obj, LogProbs& lp) {
    const bool batch = kind == Crops::batch;
    if (!log_probs_buffer(o, batch ? 3 : 2, lp.b, lp.fmt)) return false;
    const Py_buffer& b = *lp.b;
    const int ax = batch ? 1 : 0;
    lp.base = static_cast<const char*>(b.buf);
    lp.crops = batch ? static_cast<size_t>(b.shape[0]) : 1;
    lp.frames = static_cast<size_t>(b.shape[ax]);
    lp.classes = static_cast<size_t>(b.shape[ax + 1]);
    lp.s_crop = batch ? b.strides[0] : 0;
    lp.s_frame = b.strides[ax];
    lp.s_class = b.strides[ax + 1];
    return !batch || lengths_arg(lengths_obj, lp.crops, lp.frames, lp.lengths);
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

inline void raise_crop_fail(const CropFail& fail, size_t crop, Crops kind) {
    const bool batch = kind == Crops::batch;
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
inline Ref candidates_list(State& st, const beam::Candidates& c) {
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

inline size_t saturating_mul(size_t a, size_t b) {
    size_t r;
    return __builtin_mul_overflow(a, b, &r) ? SIZE_MAX : r;
}

// Every crop searched, `workers` threads sharing them: false with the
// exception set, a failed crop's naming the first that failed.
inline bool search_all(const beam::Alphabet& a, const LogProbs& lp, size_t width, size_t top_k,
                       capi::Workers workers, Crops kind, std::vector<beam::Candidates>& out) {
    // The work: frames x classes x beams, the beams at most beam_width.
    size_t steps = 0;
    for (size_t c = 0; c < lp.crops; ++c)
        steps = std::min(SIZE_MAX - 1, steps) +
                saturating_mul(saturating_mul(lp.frames_of(c), lp.classes), width);
    std::vector<CropFail> fails;
    std::vector<CropScratch> scratch;
    interp::RowWork work(lp.crops, steps, workers);
    try {
        out.resize(lp.crops);
        fails.resize(lp.crops);
        scratch.resize(work.slots());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    const bool done = work.run([&](size_t slot, size_t c, auto&& keep_going) {
        const char* crop = lp.base + static_cast<ptrdiff_t>(c) * lp.s_crop;
        auto poll = [&](size_t) { return keep_going(); };
        if (lp.fmt.elem == buf::Elem::f32)
            search_crop<float>(a, lp.fmt.swap, crop, lp.s_frame, lp.s_class, lp.frames_of(c),
                               width, top_k, scratch[slot], out[c], fails[c], poll);
        else
            search_crop<double>(a, lp.fmt.swap, crop, lp.s_frame, lp.s_class, lp.frames_of(c),
                                width, top_k, scratch[slot], out[c], fails[c], poll);
        return fails[c].kind == CropFail::Kind::none;
    });
    if (!done) return false;
    if (const std::optional<size_t> failed = work.first_failed()) {
        raise_crop_fail(fails[*failed], *failed, kind);
        return false;
    }
    return true;
}

// The result: one crop's candidate list, or the list of them.
inline PyObject* results(State& st, const std::vector<beam::Candidates>& out, Crops kind) {
    if (kind == Crops::one) return candidates_list(st, out[0]).release();
    Ref list = capi::steal(PyList_New(static_cast<Py_ssize_t>(out.size())));
    if (!list) return nullptr;
    for (size_t c = 0; c < out.size(); ++c) {
        Ref one = candidates_list(st, out[c]);
        if (!one) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(c), one.release());
    }
    return list.release();
}

// top_k defaults to beam_width.
inline PyObject* beam_search_impl(PyObject* module, PyObject* self, PyObject* log_probs,
                                  PyObject* lengths, capi::AtLeastOne beam_width,
                                  capi::OptionalAtLeastOne top_k, capi::Workers workers,
                                  Crops kind) {
    State& st = State::of(module);
    LogProbs lp;
    if (!log_probs_of(log_probs, kind, lengths, lp)) return nullptr;
    beam::Alphabet alphabet;
    try {
        if (!alphabet_of(st, self, lp.classes, *lp.b, alphabet)) return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    std::vector<beam::Candidates> out;
    const size_t width = beam_width.value;
    if (!search_all(alphabet, lp, width, top_k.value_or(width), workers, kind, out)) return nullptr;
    return results(st, out, kind);
}

inline PyObject* beam_search(PyObject* module, PyObject* self, PyObject* log_probs,
                             capi::AtLeastOne beam_width, capi::OptionalAtLeastOne top_k) {
    return beam_search_impl(module, self, log_probs, Py_None, beam_width, top_k, {}, Crops::one);
}

inline PyObject* beam_search_batch(PyObject* module, PyObject* self, PyObject* log_probs,
                                   PyObject* lengths, capi::AtLeastOne beam_width,
                                   capi::OptionalAtLeastOne top_k, capi::Workers workers) {
    return beam_search_impl(module, self, log_probs, lengths, beam_width, top_k, workers,
                            Crops::batch);
}

// ---------------------------------------------------------------------------
// Docstrings.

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
    "threads share them (-1: one for each processor this process may use),\n"
    "never more than there are processors; Ctrl-C stops them within\n"
    "milliseconds.  Short batches run on the calling thread whatever *workers*\n"
    "says.\n"
    "\n" VELKOR_BEAM_SEARCH_RULES;

#undef VELKOR_BEAM_SEARCH_RULES

}  // namespace velkor::charset
