// velkor.charset: the batch decoders, decode() and decode_ctc() of each row.
//
// A 2-D numeric buffer is read once and its rows decoded without the GIL,
// on threads of our own when the caller asks for more than one and the work
// is long; the strs are made afterwards, with the GIL.  Anything else goes
// row by row through the single-sequence decoder.
#pragma once

#include "charset_buffer.hpp"
#include "charset_decode.hpp"
#include "charset_rows.hpp"
#include "charset_state.hpp"
#include "interp/str.hpp"
#include "interp/workers.hpp"
#include "core/buffer_format.hpp"
#include "core/ctc.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace velkor::charset {
namespace {

// One decoded row: where its code units lie in the arena, how many, and the
// widest code point among them; or why it failed.
struct RowOut {
    // Counted in code units, not bytes. `len` can be smaller than the room reserved for the row,
    // since dropped blanks and repeats yield nothing; the units after it are never written and
    // must not be read.
    size_t at = 0, len = 0;
    uint32_t max_cp = 0;
    // A row records its failure here instead of raising, because it runs without the GIL. `miss`
    // explains Fail::miss and `why` explains Fail::stop.
    enum class Fail : unsigned char { none, miss, stop } fail = Fail::none;
    ctc::Miss miss;
    buf::Stopped why;
};

// Decodes one row (n items from `base`, `stride` bytes apart) into `out`,
// which has room for n code units.  Runs without the GIL.
template <ctc::Rule R, class CU>
void decode_row(const ctc::DecodeTable& table, buf::ElementFormat fmt, const char* base,
                ptrdiff_t stride, size_t n, CU* out, RowOut& r, int64_t blank) {
    // One cursor serves the whole row, not one per block, so what it carries runs on across block
    // boundaries; its `max_cp` is read once at the end.
    ctc::Cursor cur;
    // Reads the items where they lie, which needs them contiguous and aligned for T: an int64 row
    // with stride 8 qualifies, while every second column of it (stride 16) does not. Returning
    // nullopt declines, and the block loop below takes the row instead.
    auto direct = [&](auto tag) -> std::optional<bool> {
        using T = decltype(tag);
        if (stride != static_cast<ptrdiff_t>(sizeof(T)) ||
            reinterpret_cast<uintptr_t>(base) % alignof(T) != 0)
            return std::nullopt;
        r.len = ctc::decode_indices<R>(table, reinterpret_cast<const T*>(base), n, cur,
                                              out, r.miss, blank);
        // A miss position equal to n means that every item was decoded.
        if (r.miss.at != n) r.fail = RowOut::Fail::miss;
        return true;
    };
    // The fallback for other formats, strided rows and misaligned rows: up to kBlock items at a
    // time are converted to int64 on the stack, so a row of any length needs no allocation.
    if (!buf::with_native_int(fmt, direct)) {
        int64_t block[kBlock];
        size_t w = 0;
        for (size_t start = 0; start < n; start += kBlock) {
            const size_t m = std::min(n - start, kBlock);
            // `got` falls short of m when an item cannot be converted. The items before it are
            // still decoded and checked first, so an unknown index at position 3 is reported ahead
            // of an unconvertible item at position 7, as reading one by one would do.
            const size_t got = buf::convert_items(
                fmt, base + static_cast<ptrdiff_t>(start) * stride, stride, m, block, r.why);
            ctc::Miss miss;
            w += ctc::decode_run<R, ctc::Source::own>(table, block, got, cur, out + w, miss,
                                                      blank);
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
    // 0x7F is an upper bound, not the widest character found. That is enough, since the value only
    // selects the width of the str. Failed rows that returned earlier keep 0, but no str is made
    // from them.
    r.max_cp = table.dense_ascii() && blank == 0 ? 0x7F : cur.max_cp;
}

// A 2-D numeric buffer decoded row by row through the table, or
// Fast::generic when it is not one.
Fast decode_rows_buffer(State& st, PyObject* self_itos, PyObject* o, PyObject* lengths_obj,
                               capi::Workers workers, ctc::Rule rule, int64_t blank,
                               Ref& result, Py_ssize_t& failed_row) {
    BufferView b;
    if (!items_buffer(st, o, b)) return Fast::generic;
    // Suboffsets mean that rows are reached through stored pointers, which the base-plus-stride
    // arithmetic below cannot follow.
    if (b->suboffsets) return Fast::generic;
    // A numeric buffer of another shape is an error, not a case for the generic path. `failed_row`
    // stays -1, which tells the caller that no single row is to blame.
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
    // An empty `lengths` afterwards means no cuts, and each row runs its full `frames`.
    if (!lengths_arg(lengths_obj, rows, frames, lengths)) return Fast::failed;
    std::shared_ptr<const ctc::DecodeTable> owned;
    // Held: the rows are decoded without the GIL.
    const ctc::DecodeTable* table = decode_table(st, self_itos, owned, Hold::yes);
    if (!table) return Fast::generic;
    // A table without a share could be replaced while the GIL is released, so it is not used here.
    if (!owned) return Fast::generic;
    // Chosen once for the batch from the whole table: one byte per unit if all its characters fit
    // in 0xFF, else four. A single U+20AC in the table makes even pure ASCII rows use the wide
    // arena; their strs still get their own width from `max_cp`.
    const bool wide = table->max_cp() > 0xFF;
    const char* base = static_cast<const char*>(b->buf);
    const ptrdiff_t s0 = b->strides[0], s1 = b->strides[1];

    std::vector<RowOut> out(rows);
    // Running sum that gives each row its own range of the arena, so threads write without
    // locking. Lengths 3, 0, 2 give `at` 0, 3, 3 and a total of 5. No row needs more, as an item
    // yields at most one unit.
    size_t total = 0;
    for (size_t r = 0; r < rows; ++r) {
        out[r].at = total;
        total += lengths.empty() ? frames : lengths[r];
    }
    std::unique_ptr<uint8_t[]> narrow;
    std::unique_ptr<uint32_t[]> wide_units;
    try {
        // The memory is left uninitialised, so only the first `len` units of a row hold data.
        // bad_alloc must become a MemoryError here, as a C++ exception may not pass through the
        // interpreter.
        if (wide) wide_units.reset(new uint32_t[total ? total : 1]);
        else narrow.reset(new uint8_t[total ? total : 1]);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return Fast::failed;
    }
    interp::RowWork work(rows, total, workers);
    // Runs without the GIL, possibly on several threads, so it may touch no Python object and
    // write only to `out[r]` and that row's range. Rule and unit width are settled once per row,
    // which keeps both tests out of the item loops.
    const bool done = work.run([&](size_t, size_t r, auto&&) {
        const size_t n = lengths.empty() ? frames : lengths[r];
        // The product is signed, so a buffer flipped along its first axis, with a negative stride,
        // is walked backwards from `base`.
        const char* row = base + static_cast<ptrdiff_t>(r) * s0;
        RowOut& ro = out[r];
        if (wide) {
            if (rule == ctc::Rule::ctc)
                decode_row<ctc::Rule::ctc>(*table, *fmt, row, s1, n, wide_units.get() + ro.at, ro, blank);
            else
                decode_row<ctc::Rule::plain>(*table, *fmt, row, s1, n, wide_units.get() + ro.at, ro, blank);
        } else {
            if (rule == ctc::Rule::ctc)
                decode_row<ctc::Rule::ctc>(*table, *fmt, row, s1, n, narrow.get() + ro.at, ro, blank);
            else
                decode_row<ctc::Rule::plain>(*table, *fmt, row, s1, n, narrow.get() + ro.at, ro, blank);
        }
        return ro.fail == RowOut::Fail::none;
    });
    if (!done) return Fast::failed;
    // Python errors for failed rows are raised only now, with the GIL held again.
    if (const std::optional<size_t> failed = work.first_failed()) {
        failed_row = static_cast<Py_ssize_t>(*failed);
        const RowOut& ro = out[*failed];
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
            // Both sizes store one byte per character, hence the plain memcpy. The distinction
            // still matters: CPython expects a str of pure ASCII to be marked as such, so 0x7F is
            // passed for "AB" but 0xFF once a row holds U+00E9.
            s = capi::steal(PyUnicode_New(static_cast<Py_ssize_t>(ro.len),
                                          ro.max_cp < 0x80 ? 0x7F : 0xFF));
            if (s) std::memcpy(PyUnicode_DATA(s.get()), narrow.get() + ro.at, ro.len);
        }
        // Returning with the list half filled is fine, as freeing a list skips its empty slots.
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
    // A tuple fixes the set of rows before any is decoded: an iterator is consumed once, and
    // Python code run by a row cannot add or remove others.
    Ref rows = capi::steal(PySequence_Tuple(indices));
    if (!rows) return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(rows.get());
    auto row_size = [&](size_t i) -> std::optional<size_t> {
        const Py_ssize_t size = PyObject_Size(PyTuple_GET_ITEM(rows.get(), i));
        if (size < 0) return std::nullopt;
        return static_cast<size_t>(size);
    };
    std::vector<size_t> cut;
    if (!lengths_arg(lengths_obj, static_cast<size_t>(n), row_size, cut)) return nullptr;
    Ref list = capi::steal(PyList_New(n));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* row = PyTuple_GET_ITEM(rows.get(), i);
        // Without lengths the row is passed on whole, so it need not support slicing. With a cut
        // of 3, the row [1, 1, 0, 2] becomes [1, 1, 0] and the 2 is never looked up.
        Ref piece = cut.empty() ? capi::borrow(row)
                                : capi::steal(PySequence_GetSlice(
                                      row, 0, static_cast<Py_ssize_t>(cut[static_cast<size_t>(i)])));
        if (!piece) return nullptr;
        Ref s = capi::steal(decode_impl(module, self, piece.get(), rule));
        // The decoder's exception is already pending; the note adds which row it came from.
        if (!s) return note_index_error(State::of(module), self, i), nullptr;
        PyList_SET_ITEM(list.get(), i, s.release());
    }
    return list.release();
}

// Tries the buffer path, then falls back to the generic one with the same arguments. Only an exact
// dict qualifies for the table, since a subclass may answer lookups with code of its own.
PyObject* decode_batch_impl(PyObject* module, PyObject* self, PyObject* indices,
                                   PyObject* lengths, capi::Workers workers, ctc::Rule rule) {
    State& st = State::of(module);
    Ref itos = getattr(self, st.str_itos);
    if (!itos) return nullptr;
    const std::optional<int64_t> blank = blank_of(st, self);
    if (!blank) return nullptr;
    if (PyDict_CheckExact(itos.get())) {
        Ref result;
        Py_ssize_t failed_row = -1;
        switch (decode_rows_buffer(st, itos.get(), indices, lengths, workers, rule, *blank,
                                   result, failed_row)) {
            case Fast::done: return result.release();
            // A row number of 0 or more means that the content of that row failed; -1 means that
            // the call failed as a whole, and the note then concerns the array passed in.
            case Fast::failed:
                if (failed_row >= 0) note_index_error(st, self, failed_row);
                else note_wrong_array(st, indices, PyExc_ValueError, 2, "beam_search_batch", nullptr);
                return nullptr;
            case Fast::generic: break;
        }
    }
    return decode_rows_generic(module, self, indices, lengths, rule);
}

PyObject* decode_batch(PyObject* module, PyObject* self, PyObject* indices,
                             PyObject* lengths, capi::Workers workers) {
    return decode_batch_impl(module, self, indices, lengths, workers, ctc::Rule::plain);
}

// For Tokenizer("ABC"), the row [1, 1, 0, 1, 2] gives 'AAB': the first two 1s collapse into one A,
// the blank keeps the next 1 apart as a second A, and 2 adds B. The plain rule gives 'AAAB'.
PyObject* decode_ctc_batch(PyObject* module, PyObject* self, PyObject* indices,
                                 PyObject* lengths, capi::Workers workers) {
    return decode_batch_impl(module, self, indices, lengths, workers, ctc::Rule::ctc);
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
    "share the rows (-1: one for each processor this process may use), never\n"        \
    "more than there are processors.  Short batches run on the calling thread\n"       \
    "whatever *workers* says.\n"                                                        \
    "\n"                                                                                \
    ">>> tok = Tokenizer(\"ABC\")\n" EXAMPLE

// Both macro arguments must be string literals, because the text is joined by literal
// concatenation at compile time.
constexpr const char* kDecodeBatchDoc = VELKOR_DECODE_BATCH_DOC(
    "decode",
    ">>> tok.decode_batch([[1, 1, 0, 2], [3, 3]], lengths=[3, 2])\n"
    "['AA', 'CC']\n");

constexpr const char* kDecodeCtcBatchDoc = VELKOR_DECODE_BATCH_DOC(
    "decode_ctc",
    ">>> tok.decode_ctc_batch([[1, 1, 0, 1, 2], [3, 3, 0]])\n"
    "['AAB', 'C']\n");

#undef VELKOR_DECODE_BATCH_DOC
}  // namespace
}  // namespace velkor::charset
