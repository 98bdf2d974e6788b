// velkor.charset: the character set and the CTC tokenizer.
//
// `Tokenizer` is an ordinary class made by type(); its methods are native
// functions that read the instance's `charset`, `stoi` and `itos` attributes
// at every call, so an instance behaves exactly like one whose dictionaries
// are consulted element by element.  Speed comes from tables derived from
// those dictionaries (code point to value, index to code point), trusted
// only while the dictionary is provably unchanged, and from reading lists,
// tuples and numeric buffers in place.
//
// This file holds the class, its construction and the encoding; the parts
// beside it hold the state (charset_state.hpp), decoding (charset_decode.hpp),
// the batch decoders (charset_batch.hpp) and the beam search
// (charset_beam.hpp).
#include "charset_batch.hpp"
#include "charset_beam.hpp"
#include "charset_decode.hpp"
#include "charset_labels.hpp"
#include "charset_state.hpp"
#include "charset_tables.hpp"
#include "charset_text_file.hpp"
#include "capi/capi.hpp"
#include "interp/interp.hpp"
#include "interp/str_builder.hpp"
#include "core/charset.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <type_traits>
#include <vector>

namespace velkor::charset {
namespace {

// ---------------------------------------------------------------------------
// The encode table, derived from one dictionary in one state.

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

using interp::kStretch;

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

// The classes but the blank.
PyObject* tokenizer_len(PyObject* module, PyObject* self) {
    const std::optional<size_t> n = class_count(State::of(module), self);
    return n ? PyLong_FromSize_t(*n - 1) : nullptr;
}

PyObject* num_classes(PyObject* module, PyObject* self) {
    const std::optional<size_t> n = class_count(State::of(module), self);
    return n ? PyLong_FromSize_t(*n) : nullptr;
}

// ---------------------------------------------------------------------------
// Encoding.

// Building the table runs no Python code (exact dicts of exact strs and
// ints), so between this call and the next Python code the table stays.
// With `held`, the caller takes a share: the table then outlives code that
// runs meanwhile (signal handlers, other threads).
const EncodeTable* encode_table(State& st, PyObject* stoi, std::shared_ptr<const EncodeTable>& held,
                                Hold hold) {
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

// The KeyError of a character the charset lacks says which and where: a
// note beside the character itself, which stays the error's argument.
// Returns false, for the failed lookup's caller.
bool note_unknown_character(PyObject* ch, Py_ssize_t position) {
    if (PyErr_ExceptionMatches(PyExc_KeyError))
        interp::add_note("%R, at position %zd of the text, is not in the charset: "
                         "can_encode() checks a text beforehand",
                         ch, position);
    return false;
}

// `stoi[c]` appended to `out`; false with the lookup's error.
bool append_value(PyObject* stoi, PyObject* c, Py_ssize_t position, PyObject* out) {
    Ref v = capi::steal(PyObject_GetItem(stoi, c));
    if (!v) return note_unknown_character(c, position);
    return PyList_Append(out, v.get()) == 0;
}

// The values of text[from:] looked up in `stoi` one by one, appended to
// `out`.
bool encode_rest(PyObject* stoi, PyObject* text, Py_ssize_t from, PyObject* out) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    interp::Yielding work;
    for (Py_ssize_t i = from; i < n; ++i) {
        Ref c = capi::steal(PyUnicode_FromOrdinal(PyUnicode_READ_CHAR(text, i)));
        if (!c || !append_value(stoi, c.get(), i, out) || !work.step()) return false;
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
                                           hold_for(static_cast<size_t>(n)));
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
            if (!ch) return nullptr;
            key_error(ch.get());
            note_unknown_character(ch.get(), missing);
            return nullptr;
        }
    }

    Ref out = capi::steal(PyList_New(0));
    Ref it = out ? capi::steal(PyObject_GetIter(text)) : Ref();
    if (!it) return nullptr;
    interp::Yielding work;
    for (Py_ssize_t i = 0; Ref c = capi::steal(PyIter_Next(it.get())); ++i)
        if (!append_value(stoi.get(), c.get(), i, out.get()) || !work.step()) return nullptr;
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
                              hold_for(static_cast<size_t>(PyUnicode_GET_LENGTH(text)))))) {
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
constexpr capi::Param from_labels_params[] = {
    {"cls"}, {"labels", "Iterable[str]"},
    {.name = "blank", .annotation = "int", .value = 0, .keyword_only = true}};
constexpr capi::Param from_logits_param = {
    .name = "from_logits", .annotation = "bool", .value = false, .keyword_only = true};
constexpr capi::Param offsets_param = {
    .name = "offsets", .annotation = "bool", .value = false, .keyword_only = true};
constexpr capi::Param keep_empty_param = {
    .name = "keep_empty", .annotation = "bool", .value = false, .keyword_only = true};
constexpr capi::Param beam_params[] = {
    {"self"}, {"log_probs"}, {"beam_width", "int", 10}, {"top_k", "int | None", capi::None},
    from_logits_param, offsets_param, keep_empty_param};
constexpr capi::Param beam_batch_params[] = {
    {"self"}, {"log_probs"}, {"lengths", "Sequence[int] | None", capi::None},
    {"beam_width", "int", 10}, {"top_k", "int | None", capi::None}, workers_param,
    from_logits_param, offsets_param, keep_empty_param};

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
    {.name = "from_labels", .params = from_labels_params, .impl = capi::impl<from_labels>,
     .returns = "Tokenizer", .doc = kFromLabelsDoc},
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
    st.blank_default = capi::steal(PyLong_FromLong(0));
    if (!st.blank_default || !capi::add_object(module, "BLANK", st.blank_default)) return -1;
    // What a tokenizer made from a character set answers; from_labels
    // records its own in the instance.
    Ref cls = capi::steal(PyObject_GetAttrString(module, "Tokenizer"));
    return cls && PyObject_SetAttr(cls.get(), st.str_blank.get(), st.blank_default.get()) == 0 &&
                   PyObject_SetAttr(cls.get(), st.str_labels.get(), Py_None) == 0
               ? 0
               : -1;
}

constexpr capi::ModuleSpec<State> spec{
    .doc = "Character set and CTC tokenizer.",
    .classes = classes, .interned = interned, .exec = exec};

}  // namespace
}  // namespace velkor::charset

CAPI_MODULE(velkor, charset, velkor::charset::spec)