// velkor.charset: the CTC prefix beam search over one crop or a batch.
//
// The log-probabilities are read once, a frame at a time as the search
// comes to it, without the GIL; the crops of a batch are shared among
// threads of our own when the caller asks for more than one and the work is
// long; the candidate lists become Python objects afterwards, with the GIL.
#pragma once

#include "charset_buffer.hpp"
#include "charset_decode.hpp"
#include "charset_labels.hpp"
#include "charset_rows.hpp"
#include "charset_state.hpp"
#include "interp/dlpack.hpp"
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
#include <string>
#include <type_traits>
#include <vector>

namespace velkor::charset {
namespace {

namespace beam = core::ctc_beam;

// One crop (beam_search) or a batch of them (beam_search_batch).
enum class Crops : bool { one, batch };

// The name of an element type, for errors.
const char* elem_name(buf::Elem e) {
    // The one_array() function calls this only for a buffer whose format was understood but is
    // neither float32 nor float64, so that the TypeError can say what was passed, such as int64,
    // rather than only its format letter.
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

// What each class emits, read from the tokenizer at the call: class k
// emits itos[k] (any str) for every k but the blank.  An exact dict of
// one-character strs with the blank at 0 goes through the decode table;
// other exact dicts through the table of labels; anything else item by
// item.  The number of classes is checked first.
bool alphabet_of(State& st, PyObject* self, size_t classes, const std::string& shape,
                        beam::Alphabet& a) {
    // An empty optional here, and from blank_of() below, means that a Python exception is already
    // set, so a plain false is enough. The count is compared before any label is read, because
    // every step below indexes labels by class and takes the classes axis of the scores as its
    // bound.
    const std::optional<size_t> n = class_count(st, self);
    if (!n) return false;
    if (classes != *n) {
        PyErr_Format(PyExc_ValueError,
                     "log_probs has %zu classes (shape %s), the tokenizer's num_classes is %zu",
                     classes, shape.c_str(), *n);
        return false;
    }
    const std::optional<int64_t> blank_index = blank_of(st, self);
    if (!blank_index) return false;
    const size_t blank = static_cast<size_t>(*blank_index);
    // From here on blank is an index below classes. All three ways of reading the labels skip that
    // class, so whatever itos holds for the blank, even something that is not a str, is never
    // looked at.
    if (blank >= classes) {
        PyErr_Format(PyExc_ValueError, "the tokenizer's blank is %zu, past its %zu classes",
                     blank, classes);
        return false;
    }
    Ref itos = getattr(self, st.str_itos);
    if (!itos) return false;
    std::vector<uint32_t> cps;
    // The labels lie end to end in cps, and ends[k] is where the label of class k stops; it starts
    // where the previous one stopped, or at 0 for class 0. With a blank at 0 and labels "a" and
    // "bc", cps holds a, b, c and ends is 0, 1, 3. The blank adds nothing, so its stretch is
    // empty.
    std::vector<size_t> ends(classes, 0);
    if (PyDict_CheckExact(itos.get())) {
        if (blank == 0) {
            std::shared_ptr<const ctc::DecodeTable> owned;
            const ctc::DecodeTable* t = decode_table(st, itos.get(), owned, Hold::no);
            // The table may be larger than the number of classes, so only its first classes
            // entries are taken, and each of them has to be known. Otherwise the code falls
            // through to the more general table of labels.
            if (t && t->size() >= classes && t->knows_all_below(classes)) {
                // Copied before any other code runs: the table may go then.
                a = beam::single_code_points({t->code_points().data(), classes});
                return true;
            }
        }
        Table<ctc::LabelTable> l = st.labels.find(itos.get(), st.stamps, build_label_table, Hold::no);
        if (l.p && l.p->size() >= classes) {
            bool known = true;
            for (size_t k = 0; k < classes && known; ++k) {
                if (k != blank) {
                    // A class without an entry in the table does not fail the call. It only ends
                    // this shortcut, and the item-by-item loop below then asks the dict itself and
                    // raises whatever that lookup raises.
                    if (l.p->length(static_cast<int64_t>(k)) == ctc::kNoLabel) {
                        known = false;
                        break;
                    }
                    const auto label = l.p->label(k);
                    cps.insert(cps.end(), label.begin(), label.end());
                }
                ends[k] = cps.size();
            }
            if (known) {
                a = beam::from_labels(cps, ends, blank);
                return true;
            }
            // The shortcut may have stopped halfway, so its code points are dropped before the
            // loop below appends all labels again; kept, they would shift every label. The vector
            // ends needs no reset, since that loop writes each of its entries.
            cps.clear();
        }
    }
    // The general path goes through PyObject_GetItem, so a dict subclass or another mapping
    // answers with its own lookup code. An exception from that lookup, such as a KeyError for a
    // class that has no label, is passed on unchanged.
    for (size_t k = 0; k < classes; ++k) {
        if (k != blank) {
            Ref key = capi::steal(PyLong_FromSize_t(k));
            Ref v = key ? capi::steal(PyObject_GetItem(itos.get(), key.get())) : Ref();
            if (!v) return false;
            if (!PyUnicode_Check(v.get())) {
                PyErr_Format(PyExc_TypeError, "itos[%zu] must be a str, not %.200s", k,
                             Py_TYPE(v.get())->tp_name);
                return false;
            }
            // An empty str is allowed: nothing is pushed, ends[k] equals the end before it, and
            // the class becomes a silent one like the blank.
            const Py_ssize_t len = PyUnicode_GET_LENGTH(v.get());
            for (Py_ssize_t i = 0; i < len; ++i) cps.push_back(PyUnicode_READ_CHAR(v.get(), i));
        }
        ends[k] = cps.size();
    }
    a = beam::from_labels(cps, ends, blank);
    return true;
}

// One crop as the search reads it: `frames` rows of classes values at
// their strides.
struct CropView {
    // This points into memory held by LogProbs and owns nothing, so a view must not outlive the
    // LogProbs it came from. Both strides are in bytes and may be negative, which is why they are
    // signed; the item at frame f and class k lies at base + f * s_frame + k * s_class.
    const char* base = nullptr;
    size_t frames = 0;
    ptrdiff_t s_frame = 0, s_class = 0;
    buf::ElementFormat fmt{};
};

// Where the scores came from, for the errors that name an item: one 2-D
// array, one 3-D array, or a sequence of 2-D arrays.
enum class Layout : unsigned char { crop, batch, ragged };

// The scores: each crop's view, and what holds the memory they lie in.
struct LogProbs {
    // The holders are kept behind pointers, so when a ragged batch grows these vectors only the
    // pointers move and each view object stays at its address.
    std::vector<std::unique_ptr<BufferView>> buffers;
    std::vector<std::unique_ptr<interp::DLPackView>> tensors;
    std::vector<CropView> crops;
    // One number for all crops: log_probs_of() refuses a ragged batch whose arrays differ in it.
    // It stays 0 only when an array has no classes or the sequence has no items.
    size_t classes = 0;
    Layout layout = Layout::crop;
    std::string shape;  // of the first array, for the errors on the classes
};

const char* dlpack_type_name(const interp::dlpack::DataType& t) {
    // These are the type codes of the DLPack standard. The text goes into the TypeError for a
    // tensor that is not float32 or float64, and the switch only names types, it does not decide
    // which are accepted.
    switch (t.code) {
        case 0: return "a signed integer type";
        case 1: return "an unsigned integer type";
        case 2: return t.bits == 16 ? "float16" : "a float type of another width";
        case 4: return "bfloat16";
        case 5: return "a complex type";
        case 6: return "bool";
    }
    return "a non-numeric type";
}

// One array of `ndim` dimensions, its last axis the classes, as a buffer
// or through DLPack: its shape and strides (in bytes) into `shape` and
// `strides`, its first item at `base`.
bool one_array(State& st, PyObject* o, int ndim, const char* what, LogProbs& lp,
                      const char*& base, int64_t (&shape)[3], ptrdiff_t (&strides)[3],
                      buf::ElementFormat& fmt) {
    // It always returns false, so that both the buffer path and the DLPack path can raise and
    // leave in a single return statement.
    auto wrong_ndim = [&](int got, const std::string& text) {
        PyErr_Format(PyExc_ValueError, "%s must be %d-dimensional %s, got shape %s", what, ndim,
                     ndim == 2 ? "(frames, classes)" : "(batch, frames, classes)", text.c_str());
        (void)got;
        return false;
    };
    // The buffer protocol is tried first, so an object that offers both a buffer and __dlpack__ is
    // read through its buffer.
    if (PyObject_CheckBuffer(o)) {
        auto b = std::make_unique<BufferView>();
        if (!b->get(o, PyBUF_RECORDS_RO)) return false;
        const auto f = buf::parse_format((*b)->format, static_cast<size_t>((*b)->itemsize));
        // The element type is judged before the number of dimensions, so an int64 array of the
        // wrong shape is reported for its type. Byte order is not a reason to refuse: it travels
        // in fmt, and search_crop() swaps each row after copying it.
        if (!f || (f->elem != buf::Elem::f32 && f->elem != buf::Elem::f64)) {
            PyErr_Format(PyExc_TypeError, "%s must be float32 or float64, not %s (format '%s')",
                         what, f ? elem_name(f->elem) : "a non-numeric type",
                         (*b)->format ? (*b)->format : "B");
            return false;
        }
        if ((*b)->ndim != ndim) return wrong_ndim((*b)->ndim, shape_text(**b));
        if ((*b)->suboffsets) {
            PyErr_Format(PyExc_TypeError, "%s must not be an indirect buffer", what);
            return false;
        }
        // Only the first ndim entries are written. For a 2-D array the third entry keeps its
        // earlier value, and the callers that ask for two dimensions do not read it.
        for (int i = 0; i < ndim; ++i) {
            shape[i] = (*b)->shape[i];
            strides[i] = (*b)->strides[i];
        }
        base = static_cast<const char*>((*b)->buf);
        fmt = *f;
        if (lp.shape.empty()) lp.shape = shape_text(**b);
        // The move leaves b empty, so everything needed from the buffer has to be read before this
        // line. From here LogProbs keeps the export alive, and with it the memory behind base,
        // until the call is over.
        lp.buffers.push_back(std::move(b));
        return true;
    }
    auto t = std::make_unique<interp::DLPackView>();
    // Three outcomes are told apart: failed means an exception is already set and is passed on,
    // absent means the object has no such protocol and gets the TypeError written here, and ok
    // goes on to the tensor.
    switch (t->get(o, st.str___dlpack__.get(), st.str___dlpack_device__.get(), what)) {
        case interp::DLPackView::Got::failed: return false;
        case interp::DLPackView::Got::absent:
            PyErr_Format(PyExc_TypeError,
                         "%s must be a float32 or float64 array (buffer protocol or __dlpack__), "
                         "not '%.200s'",
                         what, Py_TYPE(o)->tp_name);
            return false;
        case interp::DLPackView::Got::ok: break;
    }
    const interp::dlpack::Tensor& d = t->tensor();
    // The exporter's word is all there is on the tensor's extent: a shape
    // that cannot be, read as sizes, would send the search past its memory.
    bool sane = d.ndim >= 0 && d.ndim <= 64 && (d.ndim == 0 || d.shape);
    for (int32_t i = 0; sane && i < d.ndim; ++i) sane = d.shape[i] >= 0;
    // This has to come before anything that walks d.shape, including the text for the error
    // messages below, since a null shape or an absurd number of dimensions would make those loops
    // read outside the array. A null shape is accepted only for a tensor of no dimensions.
    if (!sane) {
        PyErr_Format(PyExc_ValueError,
                     "%s.__dlpack__() gave a malformed tensor (%d dimensions%s)", what, d.ndim,
                     d.ndim > 0 && d.ndim <= 64 && d.shape ? ", a negative size" : "");
        return false;
    }
    // The text is written as Python prints a tuple: (2, 3) for two sizes, (5,) for one and () for
    // none.
    std::string text = "(";
    for (int32_t i = 0; i < d.ndim; ++i) text += (i ? ", " : "") + std::to_string(d.shape[i]);
    text += d.ndim == 1 ? ",)" : ")";
    if (d.dtype.code != 2 || d.dtype.lanes != 1 || (d.dtype.bits != 32 && d.dtype.bits != 64)) {
        PyErr_Format(PyExc_TypeError, "%s must be float32 or float64, not %s (DLPack type code %d, %d bits)",
                     what, dlpack_type_name(d.dtype), d.dtype.code, d.dtype.bits);
        return false;
    }
    // The loop below writes one entry per dimension into arrays of three, so the count must be
    // known to equal ndim, which is 2 or 3, before it starts.
    if (d.ndim != ndim) return wrong_ndim(d.ndim, text);
    const int64_t item = d.dtype.bits / 8;
    // Strides in bytes, and the bytes from the first item to the farthest:
    // a tensor whose reach overflows cannot lie in memory (unless it holds
    // nothing, when nothing is read).
    int64_t run = item, reach = item;
    bool fits = true, empty = false;
    // Going from the last axis outward lets run grow into the stride of a packed tensor when
    // d.strides is null. For float32 of shape (2, 3, 4) the strides come out as 4, 16 and 48
    // bytes, run passes 16 and 48 to end at 96, and reach grows from 4 through 16 and 48 to 96,
    // the size of the whole tensor.
    for (int i = ndim; i-- > 0;) {
        shape[i] = d.shape[i];
        empty = empty || d.shape[i] == 0;
        int64_t s = run;
        // DLPack counts strides in items, hence the product with the item size. The multiplication
        // stands before "&& fits" so that it still runs after an earlier axis has failed, and s
        // and run are written on every pass.
        if (d.strides) fits = !__builtin_mul_overflow(d.strides[i], item, &s) && fits;
        else fits = !__builtin_mul_overflow(run, d.shape[i], &run) && fits;
        int64_t span = 0;
        // INT64_MIN is ruled out first because its negation does not fit in int64_t. The size of
        // the stride counts, not its sign, since an axis walked backwards spans as many bytes. An
        // axis of one item, or of none, adds nothing to the reach.
        fits = s != INT64_MIN && !__builtin_mul_overflow(std::max<int64_t>(d.shape[i] - 1, 0),
                                                         s < 0 ? -s : s, &span) &&
               !__builtin_add_overflow(reach, span, &reach) && fits;
        strides[i] = static_cast<ptrdiff_t>(s);
    }
    if (!fits && !empty) {
        PyErr_Format(PyExc_ValueError,
                     "%s.__dlpack__() gave a malformed tensor (shape %s: past any memory)", what,
                     text.c_str());
        return false;
    }
    // DLPack gives the start of the data as a pointer and a separate byte offset, and base is
    // their sum. A tensor without items may come with any pointer, as nothing is read through it.
    base = static_cast<const char*>(d.data) + d.byte_offset;
    fmt = buf::ElementFormat{};
    fmt.elem = d.dtype.bits == 32 ? buf::Elem::f32 : buf::Elem::f64;
    fmt.swap = false;
    if (lp.shape.empty()) lp.shape = text;
    lp.tensors.push_back(std::move(t));
    return true;
}

bool log_probs_of(State& st, PyObject* o, Crops kind, PyObject* lengths_obj,
                         LogProbs& lp) {
    const char* base = nullptr;
    int64_t shape[3] = {0, 0, 0};
    ptrdiff_t strides[3] = {0, 0, 0};
    buf::ElementFormat fmt{};
    std::vector<size_t> lengths;
    // A single crop takes no lengths: lengths_obj is not looked at here, and beam_search() passes
    // None for it.
    if (kind == Crops::one) {
        if (!one_array(st, o, 2, "log_probs", lp, base, shape, strides, fmt)) return false;
        lp.layout = Layout::crop;
        lp.classes = static_cast<size_t>(shape[1]);
        lp.crops.push_back(CropView{base, static_cast<size_t>(shape[0]), strides[0], strides[1], fmt});
        return true;
    }
    bool array = PyObject_CheckBuffer(o);
    if (!array) {
        // A tensor type names __dlpack__ itself.
        Ref method = capi::steal(
            PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(o)), st.str___dlpack__.get()));
        // The lookup is made on the type, not on the object. Only an AttributeError means that the
        // type has no such method, and it must be cleared before going on; any other exception is
        // a real failure and ends the call.
        if (method) array = true;
        else if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
        else return false;
    }
    // A str is itself a sequence and would otherwise be taken apart into characters, each reported
    // as a bad crop. It goes to one_array() instead, as do objects that are no sequence at all, so
    // that the error names the argument as a whole.
    if (array || PyUnicode_Check(o) || !PySequence_Check(o)) {
        if (!one_array(st, o, 3, "log_probs", lp, base, shape, strides, fmt)) return false;
        lp.layout = Layout::batch;
        lp.classes = static_cast<size_t>(shape[2]);
        const size_t crops = static_cast<size_t>(shape[0]);
        if (!lengths_arg(lengths_obj, crops, static_cast<size_t>(shape[1]), lengths)) return false;
        lp.crops.reserve(crops);
        // No lengths given leaves the vector empty, and each crop then has all the frames of the
        // array. With float32 scores of shape (2, 3, 4), packed, crop 1 starts 48 bytes after
        // base.
        for (size_t c = 0; c < crops; ++c)
            lp.crops.push_back(CropView{base + static_cast<ptrdiff_t>(c) * strides[0],
                                        lengths.empty() ? static_cast<size_t>(shape[1]) : lengths[c],
                                        strides[1], strides[2], fmt});
        return true;
    }
    // Crops of their own lengths, as a recogniser run crop by crop gives
    // them: the items taken at once, each a 2-D array of the same classes.
    Ref items = capi::steal(PySequence_Tuple(o));
    if (!items) return false;
    lp.layout = Layout::ragged;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    lp.crops.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const std::string what = "log_probs[" + std::to_string(i) + "]";
        if (!one_array(st, PyTuple_GET_ITEM(items.get(), i), 2, what.c_str(), lp, base, shape,
                       strides, fmt))
            return false;
        // The first array sets the number of classes and the later ones are compared with it, so
        // the error can name the odd one out. The base, shape and stride variables are reused for
        // each item, which is why the view is pushed before the next turn.
        if (i == 0) {
            lp.classes = static_cast<size_t>(shape[1]);
        } else if (static_cast<size_t>(shape[1]) != lp.classes) {
            PyErr_Format(PyExc_ValueError, "%s has %lld classes, log_probs[0] has %zu",
                         what.c_str(), static_cast<long long>(shape[1]), lp.classes);
            return false;
        }
        lp.crops.push_back(CropView{base, static_cast<size_t>(shape[0]), strides[0], strides[1], fmt});
    }
    // In a ragged batch each crop has its own upper bound for its length, so a function of the
    // crop takes the place of the single number used for a 3-D array.
    auto limit = [&](size_t c) { return std::optional<size_t>(lp.crops[c].frames); };
    if (!lengths_arg(lengths_obj, lp.crops.size(), limit, lengths)) return false;
    // When no lengths were given this loop runs zero times and the crops keep all their frames. A
    // length can only shorten a crop, and the frames it cuts off are never read.
    for (size_t c = 0; c < lengths.size(); ++c) lp.crops[c].frames = lengths[c];
    return true;
}

// Why one crop failed.
struct CropFail {
    // The kind none means that the crop was searched without a fault, and search_all() relies on
    // this default. For an overflow only frame is filled in; klass and value belong to the two
    // faults of a single item.
    enum class Kind : unsigned char { none, bad, positive, overflow } kind = Kind::none;
    size_t frame = 0, klass = 0;
    double value = 0.0;
};

// Room for values, not initialised: every one is written before use.
template <class T>
struct Room {
    std::unique_ptr<T[]> p;
    size_t n = 0;
    T* get(size_t want) {
        // The room only grows, so crops handled one after another on the same thread reuse it. The
        // old block is freed before the new one is asked for, which keeps both from being held at
        // once, and n goes to 0 first so that a failed allocation leaves an empty room rather than
        // a wrong size.
        if (want > n) {
            p.reset();
            n = 0;
            p.reset(new T[want]);
            n = want;
        }
        return p.get();
    }
};

// Per thread: the row read once into our memory, what the search reads of
// it, and the search; a cache line of its own, since each thread writes its
// own all the time.
struct alignas(64) CropScratch {
    // The raw row is kept in the input's own type, f32 or f64. The normalised row (soft) and the
    // reordered row (canon) are always double, because sums made in float32 would lose digits.
    Room<float> f32;
    Room<double> f64, soft, canon;
    beam::Searcher searcher;
    // The pointer argument is never used; its type alone picks the overload, so search_crop<T>()
    // gets the room of its own element type.
    Room<float>& room(float*) { return f32; }
    Room<double>& room(double*) { return f64; }
};

template <class T>
void byteswap_all(T* v, size_t n) {
    using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
    // The value is handled as an integer of the same size and moved with memcpy, so that no float
    // is ever formed from bytes in the wrong order. On a little-endian machine the big-endian
    // bytes 3F 80 00 00 load as 0x0000803F and become 0x3F800000, which is 1.0f.
    for (size_t i = 0; i < n; ++i) {
        Bits b;
        std::memcpy(&b, v + i, sizeof b);
        b = buf::detail::byteswap(b);
        std::memcpy(v + i, &b, sizeof b);
    }
}

// What a search is asked for.
struct Ask {
    size_t width = 10;
    beam::Want want;
    beam::Scores scores = beam::Scores::log_probs;
};

// One crop: each row copied once into our memory and checked as the search
// comes to it, then (raw scores) normalised and (another blank, silent
// classes) put in canonical order.  Runs without the GIL.
template <class T, class Poll>
void search_crop(const beam::Alphabet& a, const CropView& v, const Ask& ask, CropScratch& sc,
                 beam::Candidates& out, CropFail& fail, Poll&& poll) {
    const size_t inputs = a.inputs;
    T* row = sc.room(static_cast<T*>(nullptr)).get(inputs);
    auto take = [&](size_t f) -> bool {
        // The checks and the search both work on this copy, so a value that is written to the
        // array meanwhile cannot differ between the two. The swap has to come before the check,
        // which would otherwise judge meaningless numbers.
        beam::copy_once(v.base + static_cast<ptrdiff_t>(f) * v.s_frame, v.s_class, inputs, row);
        if (v.fmt.swap) byteswap_all(row, inputs);
        const beam::RowFault fault = beam::check_row(row, inputs, ask.scores);
        if (fault.kind == beam::RowFault::Kind::none) return true;
        // The first fault in the crop is kept with its frame, class and value, because raising a
        // Python exception needs the GIL, which is not held here. The search_all() function turns
        // it into one afterwards.
        fail.kind = fault.kind == beam::RowFault::Kind::bad ? CropFail::Kind::bad
                                                            : CropFail::Kind::positive;
        fail.frame = f;
        fail.klass = fault.klass;
        fail.value = fault.value;
        return false;
    };
    beam::Status s;
    // The common case hands the checked row to the search as it is, in its own type, without a
    // second buffer.
    if (a.identity && ask.scores == beam::Scores::log_probs) {
        auto rows = [&](size_t f) -> const T* { return take(f) ? row : nullptr; };
        s = sc.searcher.run_rows(a, rows, v.frames, ask.width, ask.want, out, poll);
    } else {
        // A null pointer marks a step that is not needed: soft is null for log-probabilities and
        // canon is null for an alphabet already in order. Both cannot be null here, since the
        // branch above takes that case, so the return of soft further down always hands over a
        // real row.
        double* soft = ask.scores == beam::Scores::logits ? sc.soft.get(inputs) : nullptr;
        double* canon = a.identity ? nullptr : sc.canon.get(a.classes());
        auto rows = [&](size_t f) -> const double* {
            if (!take(f)) return nullptr;
            // Normalising comes before reordering, over all the input classes. The reordering adds
            // the probabilities of the silent classes together, which is only meaningful once the
            // scores are log-probabilities: two silent classes of 0.2 and 0.1 become one of 0.3.
            if (soft) beam::log_softmax(row, inputs, soft);
            if (!canon) return soft;
            if (soft) beam::canonical_row(a, soft, canon);
            else beam::canonical_row(a, row, canon);
            return canon;
        };
        s = sc.searcher.run_rows(a, rows, v.frames, ask.width, ask.want, out, poll);
    }
    // Only the overflow is recorded here, since a bad item was already noted by take(). The frame
    // must be copied out now, because the searcher belongs to the thread and is used again for its
    // next crop.
    if (s == beam::Status::overflow) {
        fail.kind = CropFail::Kind::overflow;
        fail.frame = sc.searcher.overflow_frame;
    }
}

// "log_probs[3, 7]", "log_probs[2, 3, 7]" or "log_probs[2][3, 7]".
std::string item_name(Layout layout, size_t crop, size_t frame, size_t klass) {
    // The layouts differ only in how the crop is written, so the common tail, such as "3, 7]", is
    // made once.
    const std::string fk = std::to_string(frame) + ", " + std::to_string(klass) + "]";
    switch (layout) {
        case Layout::crop: return "log_probs[" + fk;
        case Layout::batch: return "log_probs[" + std::to_string(crop) + ", " + fk;
        case Layout::ragged: return "log_probs[" + std::to_string(crop) + "][" + fk;
    }
    return "log_probs";
}

// Call this with the GIL held and only for a crop that did fail: the last branch takes any kind
// that is not bad or positive for an overflow.
void raise_crop_fail(const CropFail& fail, size_t crop, Layout layout) {
    const std::string item = item_name(layout, crop, fail.frame, fail.klass);
    const std::string where =
        layout == Layout::crop ? "frame " + std::to_string(fail.frame) + ", class " +
                                     std::to_string(fail.klass)
                               : "crop " + std::to_string(crop) + ", frame " +
                                     std::to_string(fail.frame) + ", class " +
                                     std::to_string(fail.klass);
    if (fail.kind == CropFail::Kind::bad) {
        const char* what = std::isnan(fail.value) ? "nan" : "inf";
        PyErr_Format(PyExc_ValueError, "%s is %s (%s)", item.c_str(), what, where.c_str());
        return;
    }
    if (fail.kind == CropFail::Kind::positive) {
        PyErr_Format(PyExc_ValueError,
                     "%s is %R, above 0: not a log-probability (%s); pass log_softmax of the "
                     "model's output, or its raw scores with from_logits=True",
                     item.c_str(), capi::steal(PyFloat_FromDouble(fail.value)).get(),
                     where.c_str());
        return;
    }
    if (layout == Layout::crop)
        PyErr_Format(PyExc_OverflowError, "log_probs sum past the largest float at frame %zu",
                     fail.frame);
    else
        PyErr_Format(PyExc_OverflowError,
                     "log_probs of crop %zu sum past the largest float at frame %zu", crop,
                     fail.frame);
}

// One crop's candidates as [(text, log p), ...], or with offsets
// [(text, log p, [frame, ...]), ...].
Ref candidates_list(State& st, const beam::Candidates& c, bool offsets) {
    Ref list = capi::steal(PyList_New(static_cast<Py_ssize_t>(c.size())));
    if (!list) return {};
    // Each slot of the new list is empty until its SET_ITEM, so the list is handed out only when
    // all are filled. Leaving early is fine: the list is then freed with its empty slots, and the
    // exception from the failed call stays set.
    for (size_t i = 0; i < c.size(); ++i) {
        const std::span<const uint32_t> t = c.text(i);
        uint32_t top = 0;
        // A Python str is stored at the width its largest code point needs, so that maximum is
        // found before the str is made. "A" (0x41) fits one byte a character, while one U+4E2D in
        // the text makes all of it two bytes wide. The cast to CU below therefore cuts nothing
        // off.
        for (uint32_t cp : t) top = cp > top ? cp : top;
        Ref s = t.empty() ? st.str_empty.copy()
                          : interp::build_str(static_cast<Py_ssize_t>(t.size()), top, [&](auto* d) {
                                using CU = std::remove_reference_t<decltype(*d)>;
                                for (size_t j = 0; j < t.size(); ++j) d[j] = static_cast<CU>(t[j]);
                            });
        // A failed str leaves p empty too, so the one test on the next line covers both
        // allocations.
        Ref p = s ? capi::steal(PyFloat_FromDouble(c.logp[i])) : Ref();
        if (!p) return {};
        Ref item;
        if (offsets) {
            const std::span<const uint32_t> at = c.offsets(i);
            Ref frames = capi::steal(PyList_New(static_cast<Py_ssize_t>(at.size())));
            if (!frames) return {};
            for (size_t j = 0; j < at.size(); ++j) {
                PyObject* f = PyLong_FromUnsignedLong(at[j]);
                if (!f) return {};
                // SET_ITEM takes over the reference, so f is not released here and the tuple below
                // is released into the outer list in the same way. PyTuple_Pack instead takes
                // references of its own, which is why s, p and frames keep theirs and drop them at
                // the end of the turn.
                PyList_SET_ITEM(frames.get(), static_cast<Py_ssize_t>(j), f);
            }
            item = capi::steal(PyTuple_Pack(3, s.get(), p.get(), frames.get()));
        } else {
            item = capi::steal(PyTuple_Pack(2, s.get(), p.get()));
        }
        if (!item) return {};
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
}

size_t saturating_mul(size_t a, size_t b) {
    // A product too large for size_t becomes SIZE_MAX instead of wrapping round to a small number,
    // which would make very long work look short.
    size_t r;
    return __builtin_mul_overflow(a, b, &r) ? SIZE_MAX : r;
}

// Every crop searched, `workers` threads sharing them: false with the
// exception set, a failed crop's naming the first that failed.
bool search_all(const beam::Alphabet& a, const LogProbs& lp, const Ask& ask,
                       capi::Workers workers, std::vector<beam::Candidates>& out) {
    // The work: frames x classes x beams, the beams at most beam_width.
    size_t steps = 0;
    for (const CropView& v : lp.crops)
        steps = std::min(SIZE_MAX - 1, steps) +
                saturating_mul(saturating_mul(v.frames, lp.classes), ask.width);
    std::vector<CropFail> fails;
    // There is one scratch for each slot of the work, not one for each crop, so the rows and the
    // searcher are reused from crop to crop.
    std::vector<CropScratch> scratch;
    interp::RowWork work(lp.crops.size(), steps, workers);
    try {
        // All three vectors get their final size before any thread starts. Inside the run the
        // threads only index them, so no element moves while another thread is writing to its own.
        out.resize(lp.crops.size());
        fails.resize(lp.crops.size());
        scratch.resize(work.slots());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    // Each call writes only to the scratch of its slot and to the result and fault of its crop, so
    // the threads need no lock among themselves. The alphabet, the views and the request are
    // shared and only read.
    const bool done = work.run([&](size_t slot, size_t c, auto&& keep_going) {
        auto poll = [&](size_t) { return keep_going(); };
        const CropView& v = lp.crops[c];
        if (v.fmt.elem == buf::Elem::f32)
            search_crop<float>(a, v, ask, scratch[slot], out[c], fails[c], poll);
        else
            search_crop<double>(a, v, ask, scratch[slot], out[c], fails[c], poll);
        return fails[c].kind == CropFail::Kind::none;
    });
    // A false from run() means that an exception is already set, as by an interrupt, and it is
    // passed on before any crop's fault is looked at. A fault in a crop is a separate outcome and
    // has to be raised here.
    if (!done) return false;
    if (const std::optional<size_t> failed = work.first_failed()) {
        raise_crop_fail(fails[*failed], *failed, lp.layout);
        return false;
    }
    return true;
}

// The result: one crop's candidate list, or the list of them.
PyObject* results(State& st, const std::vector<beam::Candidates>& out, Crops kind,
                         bool offsets) {
    // For a single crop log_probs_of() stores exactly one view and search_all() sizes out to
    // match, so out[0] exists.
    if (kind == Crops::one) return candidates_list(st, out[0], offsets).release();
    Ref list = capi::steal(PyList_New(static_cast<Py_ssize_t>(out.size())));
    if (!list) return nullptr;
    for (size_t c = 0; c < out.size(); ++c) {
        Ref one = candidates_list(st, out[c], offsets);
        if (!one) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(c), one.release());
    }
    return list.release();
}

// What a call asks for beside the scores: the two switches of the result
// and what the rows hold.
using FromLogits = capi::Truth<beam::Scores::log_probs, beam::Scores::logits>;
using WithOffsets = capi::Truth<beam::Offsets::no, beam::Offsets::yes>;
using KeepEmpty = capi::Truth<beam::Empty::dropped, beam::Empty::kept>;

Ask ask_of(capi::AtLeastOne beam_width, capi::OptionalAtLeastOne top_k,
                  FromLogits from_logits, WithOffsets offsets, KeepEmpty keep_empty) {
    Ask ask;
    ask.width = beam_width.value;
    // The width must be set before this line, since it stands in for an absent top_k: beam_width=3
    // alone gives at most 3 candidates, while top_k=1 beside it still searches with 3 beams and
    // returns one.
    ask.want.top_k = top_k.value_or(ask.width);
    ask.want.offsets = offsets.value == beam::Offsets::yes;
    ask.want.keep_empty = keep_empty.value == beam::Empty::kept;
    ask.scores = from_logits.value;
    return ask;
}

PyObject* beam_search_impl(PyObject* module, PyObject* self, PyObject* log_probs,
                                  PyObject* lengths, const Ask& ask, capi::Workers workers,
                                  Crops kind) {
    State& st = State::of(module);
    // This is declared ahead of the search and lives to the end of the function, because the crops
    // point into the memory its holders keep. It is destroyed after the search, with the GIL held
    // again.
    LogProbs lp;
    beam::Alphabet alphabet;
    try {
        // The scores come first because the labels are checked against their classes axis and the
        // error quotes their shape.
        if (!log_probs_of(st, log_probs, kind, lengths, lp)) return nullptr;
        // No crops at all: nothing to say of their classes.
        if (lp.layout == Layout::ragged && lp.crops.empty()) return PyList_New(0);
        // A 3-D array of no crops still gets here, since its shape states a number of classes that
        // can be compared with the tokenizer's; its result is then an empty list as well. Once
        // this returns, the search has all it needs without touching a Python object.
        if (!alphabet_of(st, self, lp.classes, lp.shape, alphabet)) return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    std::vector<beam::Candidates> out;
    if (!search_all(alphabet, lp, ask, workers, out)) return nullptr;
    return results(st, out, kind, ask.want.offsets);
}

PyObject* beam_search(PyObject* module, PyObject* self, PyObject* log_probs,
                             capi::AtLeastOne beam_width, capi::OptionalAtLeastOne top_k,
                             FromLogits from_logits, WithOffsets offsets, KeepEmpty keep_empty) {
    // A single crop has nothing to share among threads, so the workers are left at their default
    // value.
    return beam_search_impl(module, self, log_probs, Py_None,
                            ask_of(beam_width, top_k, from_logits, offsets, keep_empty), {},
                            Crops::one);
}

PyObject* beam_search_batch(PyObject* module, PyObject* self, PyObject* log_probs,
                                   PyObject* lengths, capi::AtLeastOne beam_width,
                                   capi::OptionalAtLeastOne top_k, capi::Workers workers,
                                   FromLogits from_logits, WithOffsets offsets,
                                   KeepEmpty keep_empty) {
    return beam_search_impl(module, self, log_probs, lengths,
                            ask_of(beam_width, top_k, from_logits, offsets, keep_empty), workers,
                            Crops::batch);
}

// ---------------------------------------------------------------------------
// Docstrings.

#define VELKOR_BEAM_SEARCH_RULES                                                       \
    "The search is the CTC prefix beam search.  Class k emits itos[k] (any str,\n"     \
    "read at the call; see from_labels()); the blank and the classes that emit\n"     \
    "\"\" are silent.  A path (a class a frame) spells the labels of its classes\n"    \
    "once runs of one class are collapsed (the same class, not the same text)\n"      \
    "and silent classes dropped; a silent class between two equal classes\n"          \
    "separates them as the blank does, so the silent classes count as one, their\n"   \
    "log-probabilities added (logaddexp, the blank first).  A prefix is a text:\n"    \
    "every path that spells it adds into it, whatever labels spell it.  It\n"         \
    "carries b, the paths that end silent, and n[k] for each class k its paths\n"     \
    "end in; its total p is b and the n's added in order of first contribution.\n"    \
    "The beams start as the empty text, b = 0.  At each frame every beam, in beam\n"  \
    "order and then class order, contributes: to itself ending silent, p +\n"         \
    "lp[silent]; for each other class k, label c: if it carries n[k], to itself\n"    \
    "n[k] + lp[k] and to its text + c (b and its other n's) + lp[k]; otherwise to\n"  \
    "its text + c p + lp[k].  Contributions add in log space; texts of total -inf\n"  \
    "(probability 0) are dropped.  The beam_width texts of highest total survive\n"   \
    "the frame; equal totals keep the order in which the texts were first\n"          \
    "contributed to.  The search is exact: there is no pruning.\n"                    \
    "\n"                                                                               \
    "The result is the survivors by descending total, each with its total as its\n"   \
    "log p, at most top_k of them (default beam_width).  The empty text is no\n"      \
    "reading: it is left out, and a crop whose most probable text is empty (it\n"     \
    "read nothing, or has no frames) gives [], as fuse_candidates() takes a view\n"   \
    "that read nothing; keep_empty=True keeps it where it ranks.  Candidate texts\n"  \
    "are distinct.  With offsets=True each candidate is (text, log p, frames),\n"     \
    "frames the frame at which each of its labels was taken (where a text not yet\n"  \
    "among the beams became one by that label).\n"                                    \
    "\n"                                                                               \
    "log_probs are natural-log probabilities, finite or -inf (a class that cannot\n"  \
    "fire at that frame), at most 0 (0.01 above, rounding, is let pass); with\n"      \
    "from_logits=True they are raw scores, and each frame is normalised first by\n"   \
    "log_softmax in float64 (the same as passing log_softmax of them).\n"             \
    "num_classes must equal the classes axis.  Sums are made in float64\n"            \
    "whatever the input's type.\n"

constexpr const char* kBeamSearchDoc =
    "Candidate list of one crop: [(text, log p), ...], best first.\n"
    "\n"
    "*log_probs* is a float32 or float64 array of shape (frames, classes): a\n"
    "buffer (numpy, C-ordered or strided) or any object with __dlpack__ in the\n"
    "CPU's memory (torch, JAX, CuPy host arrays), read in place without a copy.\n"
    "The result is what fuse_candidates() takes as one view.\n"
    "\n" VELKOR_BEAM_SEARCH_RULES
    "\n"
    "Raises TypeError for an array of another type (naming it), one on a GPU\n"
    "(saying to move it to the CPU) or an object that is no array; ValueError\n"
    "for a shape of other than two dimensions or a classes axis other than\n"
    "num_classes (naming the shape), for NaN or +inf, and for a value above 0\n"
    "(naming the frame and class, and saying what to pass), and for beam_width\n"
    "or top_k below 1.  The array is read once; a long search runs without the\n"
    "GIL and answers Ctrl-C within milliseconds, also inside a wide frame.\n"
    "\n"
    ">>> import array, math\n"
    ">>> tok = Tokenizer(\"AB\")\n"
    ">>> rows = [0.5, 0.4, 0.1, 0.6, 0.3, 0.1]  # two frames of blank, A, B\n"
    ">>> lp = memoryview(array.array(\"d\", map(math.log, rows))).cast(\"B\").cast(\"d\", (2, 3))\n"
    ">>> [(t, round(math.exp(p), 2)) for t, p in tok.beam_search(lp, beam_width=3)]\n"
    "[('A', 0.51), ('B', 0.12)]\n"
    ">>> [(t, round(math.exp(p), 2)) for t, p in tok.beam_search(lp, 3, keep_empty=True)]\n"
    "[('A', 0.51), ('', 0.3), ('B', 0.12)]\n"
    ">>> [(t, f) for t, _, f in tok.beam_search(lp, offsets=True)]\n"
    "[('A', [0]), ('B', [0]), ('AB', [0, 1]), ('BA', [0, 1])]\n";

constexpr const char* kBeamSearchBatchDoc =
    "Candidate lists of a batch of crops: one beam_search() result a crop.\n"
    "\n"
    "*log_probs* is a float32 or float64 array of shape (batch, frames,\n"
    "classes), or a sequence of 2-D arrays (frames, classes) of their own\n"
    "lengths, as a recogniser run crop by crop gives them; either kind is a\n"
    "buffer or has __dlpack__.  Crop i is searched over its first lengths[i]\n"
    "frames when *lengths* is given (one int per crop, 0 to its frames), over\n"
    "all of them otherwise, exactly as beam_search() searches it; frames past a\n"
    "crop's length are not read.  Errors are those of beam_search(), naming the\n"
    "crop (the first crop that fails), and ValueError for lengths of the wrong\n"
    "count or out of range, and for crops of different classes.\n"
    "\n"
    "The arrays are read once and the crops searched without the GIL: *workers*\n"
    "threads share them (-1: one for each processor this process may use),\n"
    "never more than there are processors; Ctrl-C stops them within\n"
    "milliseconds.  Short batches run on the calling thread whatever *workers*\n"
    "says.\n"
    "\n" VELKOR_BEAM_SEARCH_RULES;

#undef VELKOR_BEAM_SEARCH_RULES

}  // namespace
}  // namespace velkor::charset
