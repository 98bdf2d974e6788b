// velkor.fusion: multi-view fusion of one container's camera views.
#include "capi/capi.hpp"
#include "interp/interp.hpp"
#include "fusion_dense_ids.hpp"
#include "fusion_distance_by_eq.hpp"
#include "fusion_key_table.hpp"
// The frozen record class that merge's results use serves fusion's too.
#include "interp/record.hpp"
#include "core/edit_distance.hpp"
#include "core/fusion.hpp"
#include "core/fusion_views.hpp"
#include "core/iso6346.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace velkor::fusion {
namespace {

using capi::Ref;

// Interned strs are spelt str_ and what they hold (str_os is the name "os",
// never the module).
struct State : capi::ModuleState<State> {
    // Names read from the module's globals at every call.
    Ref str_iso6346;
    // iso6346 attributes
    Ref str_is_valid, str_is_valid_size_type, str_is_valid_owner_code, str_RE_SERIAL,
        str_fullmatch;
    Ref str_is_registered;
    // category texts
    Ref str_container_no, str_iso_type, str_owner_code, str_serial;
    // Module functions that fuse_candidates and has_consensus call through
    // the module's globals, so that a replacement installed there is used.
    Ref str__spec_ok, str_edit_distance, str_has_consensus;
    // Result modes of fuse_candidates and fuse, and their empty answer.
    Ref str_mode_empty, str_mode_single_view, str_mode_no_consensus, str_mode_candidate_sum,
        str_mode_positional_vote, str_mode_fallback, str_empty;
    // group_key's modules, path functions and pattern, for input that is not
    // a plain str.
    Ref str_os, str_re, str_path, str_basename, str_splitext, str_match, str_group,
        str_key_pattern;
    // What the rules module exported, as the import found it, where it is the
    // module's own: its serial pattern and its verdict functions; empty where
    // the import found anything else.  Neither a compiled pattern nor a
    // function changes, so while the attribute read at a call is still that
    // very object, its verdict is computed here.
    Ref own_serial_pattern, own_is_valid, own_is_valid_size_type, own_is_valid_owner_code;
    Ref first_four;  // slice(None, 4)
    // fuse's result class, read from the module's globals at every call.
    Ref str_Fused;
    interp::FrozenRecord<10> fused_record;

    int visit(auto&& f) {
        if (int rc = fused_record.visit(f)) return rc;
        return capi::visit_refs(f, own_serial_pattern, own_is_valid, own_is_valid_size_type,
                                own_is_valid_owner_code, first_four);
    }
};

constexpr capi::Interned<State> interned[] = {
    {&State::str_iso6346, "iso6346"},
    {&State::str_is_valid, "is_valid"},
    {&State::str_is_valid_size_type, "is_valid_size_type"},
    {&State::str_is_valid_owner_code, "is_valid_owner_code"},
    {&State::str_RE_SERIAL, "RE_SERIAL"},
    {&State::str_fullmatch, "fullmatch"},
    {&State::str_is_registered, "is_registered"},
    {&State::str_container_no, "container_no"},
    {&State::str_iso_type, "iso_type"},
    {&State::str_owner_code, "owner_code"},
    {&State::str_serial, "serial"},
    {&State::str__spec_ok, "_spec_ok"},
    {&State::str_edit_distance, "edit_distance"},
    {&State::str_has_consensus, "has_consensus"},
    {&State::str_mode_empty, "empty"},
    {&State::str_mode_single_view, "single_view"},
    {&State::str_mode_no_consensus, "no_consensus"},
    {&State::str_mode_candidate_sum, "candidate_sum"},
    {&State::str_mode_positional_vote, "positional_vote"},
    {&State::str_mode_fallback, "fallback"},
    {&State::str_empty, ""},
    {&State::str_os, "os"},
    {&State::str_re, "re"},
    {&State::str_path, "path"},
    {&State::str_basename, "basename"},
    {&State::str_splitext, "splitext"},
    {&State::str_match, "match"},
    {&State::str_group, "group"},
    {&State::str_key_pattern, "([^-]+-[^-]+)"},
    {&State::str_Fused, "Fused"},
};


using interp::equals;

// Sets `own` to the rules module's `RE_SERIAL` when it is the pattern its
// serials follow, compiled with the default flags; leaves it empty for
// anything else.  False with the error set.
bool own_serial_pattern(PyObject* iso, Ref& own) {
    Ref pattern = capi::steal(PyObject_GetAttrString(iso, "RE_SERIAL"));
    if (!pattern) {
        // No pattern to know: every call asks the module.  A failure of
        // another kind (no memory) fails the import.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    Ref re = capi::steal(PyImport_ImportModule("re"));
    // Each look-up only once the one before succeeded: none may run with an
    // exception pending.
    Ref pattern_type = re ? capi::steal(PyObject_GetAttrString(re.get(), "Pattern")) : Ref();
    Ref unicode = pattern_type ? capi::steal(PyObject_GetAttrString(re.get(), "UNICODE")) : Ref();
    if (!unicode) return false;
    if (Py_TYPE(pattern.get()) != reinterpret_cast<PyTypeObject*>(pattern_type.get())) return true;
    Ref source = capi::steal(PyObject_GetAttrString(pattern.get(), "pattern"));
    Ref flags = source ? capi::steal(PyObject_GetAttrString(pattern.get(), "flags")) : Ref();
    if (!flags) return false;
    if (!PyUnicode_CheckExact(source.get()) ||
        PyUnicode_CompareWithASCIIString(source.get(), core::iso6346::kSerialPattern) != 0)
        return true;
    const int same = PyObject_RichCompareBool(flags.get(), unicode.get(), Py_EQ);
    if (same < 0) return false;
    if (same) own = std::move(pattern);
    return true;
}

// Sets `own` to the rules module's attribute `name` when it is the module's
// own function of that name: an object of a type made with the module,
// whose name is `name`.  Leaves it empty for anything else.  False with the
// error set.
bool own_function(PyObject* iso, PyObject* name, Ref& own) {
    Ref fn = capi::steal(PyObject_GetAttr(iso, name));
    if (!fn) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    PyTypeObject* type = Py_TYPE(fn.get());
    if (!(PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE)) return true;
    PyObject* made_with = PyType_GetModule(type);
    if (!made_with) {
        // A heap type made without a module: a class defined in Python.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
        PyErr_Clear();
        return true;
    }
    if (made_with != iso) return true;
    Ref fn_name = capi::steal(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!fn_name) return false;
    const int same = PyObject_RichCompareBool(fn_name.get(), name, Py_EQ);
    if (same < 0) return false;
    if (same) own = std::move(fn);
    return true;
}

// `iso6346.<attr>(text)`; while the attribute is still `own`, the rules
// module's function found at import, its verdict computed here by
// `verdict` over the text's code points, as that function computes it: a
// text that is not a str is never valid.
template <class Verdict>
Ref rule(PyObject* module, PyObject* attr, const Ref& own, PyObject* text, Verdict verdict) {
    Ref fn = interp::global_attr(module, State::of(module).str_iso6346.get(), attr);
    if (!fn) return {};
    if (fn.get() != own.get()) return interp::call(fn.get(), text);
    const bool ok = PyUnicode_Check(text) && interp::with_code_points(text, verdict);
    return capi::borrow(ok ? Py_True : Py_False);
}

// `iso6346.is_valid_owner_code(text, registry)`, computed here in the same
// way while it is the rules module's own: the code's form first, then a
// truthy registry's `is_registered(text)`.
Ref owner_code_rule(PyObject* module, PyObject* text, PyObject* registry) {
    State& st = State::of(module);
    Ref fn = interp::global_attr(module, st.str_iso6346.get(), st.str_is_valid_owner_code.get());
    if (!fn) return {};
    if (fn.get() != st.own_is_valid_owner_code.get()) return interp::call(fn.get(), text, registry);
    const bool form = PyUnicode_Check(text) &&
                      interp::with_code_points(text, [](auto p, size_t n) {
                          return core::iso6346::is_valid_owner_code(p, n);
                      });
    if (!form) return capi::borrow(Py_False);
    const int has_registry = PyObject_IsTrue(registry);
    if (has_registry <= 0) return has_registry < 0 ? Ref() : capi::borrow(Py_True);
    Ref answer = capi::steal(PyObject_CallMethodOneArg(registry, st.str_is_registered.get(), text));
    return answer ? interp::truth(answer.get()) : Ref();
}

PyObject* spec_ok(PyObject* module, PyObject* category, PyObject* text, PyObject* registry) {
    State& st = State::of(module);

    int eq = equals(category, st.str_container_no.get());
    if (eq < 0) return nullptr;
    if (eq) {
        Ref valid = rule(module, st.str_is_valid.get(), st.own_is_valid, text,
                         [](auto p, size_t n) { return core::iso6346::is_valid(p, n); });
        if (!valid) return nullptr;
        int ok = PyObject_IsTrue(valid.get());
        if (ok < 0) return nullptr;
        if (!ok) Py_RETURN_FALSE;
        int has_registry = PyObject_IsTrue(registry);
        if (has_registry < 0) return nullptr;
        if (!has_registry) Py_RETURN_TRUE;
        // The method is looked up before the prefix is cut, as
        // `registry.is_registered(text[:4])` evaluates.
        Ref method = capi::steal(PyObject_GetAttr(registry, st.str_is_registered.get()));
        if (!method) return nullptr;
        Ref prefix = capi::steal(PyObject_GetItem(text, st.first_four.get()));
        if (!prefix) return nullptr;
        return PyObject_CallOneArg(method.get(), prefix.get());
    }
    if ((eq = equals(category, st.str_iso_type.get())) != 0) {
        if (eq < 0) return nullptr;
        return rule(module, st.str_is_valid_size_type.get(), st.own_is_valid_size_type, text,
                    [](auto p, size_t n) { return core::iso6346::is_valid_size_type(p, n); })
            .release();
    }
    if ((eq = equals(category, st.str_owner_code.get())) != 0) {
        if (eq < 0) return nullptr;
        return owner_code_rule(module, text, registry).release();
    }
    if ((eq = equals(category, st.str_serial.get())) != 0) {
        if (eq < 0) return nullptr;
        Ref pattern = interp::global_attr(module, st.str_iso6346.get(), st.str_RE_SERIAL.get());
        if (!pattern) return nullptr;
        if (pattern.get() == st.own_serial_pattern.get() && PyUnicode_CheckExact(text))
            return PyBool_FromLong(interp::with_code_points(
                text, [](auto p, size_t n) { return core::iso6346::is_serial(p, n); }));
        Ref match = capi::steal(PyObject_CallMethodOneArg(pattern.get(), st.str_fullmatch.get(), text));
        if (!match) return nullptr;
        int ok = PyObject_IsTrue(match.get());
        return ok < 0 ? nullptr : PyBool_FromLong(ok);
    }
    int nonempty = PyObject_IsTrue(text);
    return nonempty < 0 ? nullptr : PyBool_FromLong(nonempty);
}

// ---- edit distance -------------------------------------------------------

// min(distance, limit + 1) of two code-point sequences.  Long work gives up
// the GIL (the data is immutable or our own copy) and answers signals;
// core::kAborted when a signal handler raised.  Throws std::bad_alloc.
template <class CA, class CB>
size_t run_kernel(const CA* a, size_t na, const CB* b, size_t nb, size_t limit) {
    const size_t shorter = std::min(na, nb), longer = std::max(na, nb);
    size_t steps;
    if (__builtin_mul_overflow(longer, (shorter >> 6) + 1, &steps)) steps = SIZE_MAX;
    if (steps < interp::kReleaseSteps) return core::levenshtein_within(a, na, b, nb, limit);
    interp::LongWork work(steps);
    return core::levenshtein_within(a, na, b, nb, limit, [&work](size_t s) { return work.step(s); });
}

// For the inputs the kernels can read exactly (two plain strs, or two exact
// lists/tuples of exact strs and ints), min(distance, limit + 1) in `out` and
// 1; 0 for anything else (the generic path); -1 with an exception set.
[[gnu::always_inline]] inline int kernel_distance(PyObject* a, PyObject* b, size_t limit, size_t& out) {
    try {
        if (interp::is_plain_str(a) && interp::is_plain_str(b)) {
            out = interp::with_code_points(a, b, [limit](auto pa, size_t na, auto pb, size_t nb) {
                return run_kernel(pa, na, pb, nb, limit);
            });
        } else {
            if (!PyList_CheckExact(a) && !PyTuple_CheckExact(a)) return 0;
            if (!PyList_CheckExact(b) && !PyTuple_CheckExact(b)) return 0;
            std::vector<uint32_t> ia, ib;
            {
                DenseIds ids;
                int r = ids.add(a, ia);
                if (r > 0) r = ids.add(b, ib);
                if (r <= 0) return r;
            }
            out = run_kernel(ia.data(), ia.size(), ib.data(), ib.size(), limit);
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    return out == core::kAborted ? -1 : 1;
}

PyObject* edit_distance(PyObject*, PyObject* a, PyObject* b) {
    size_t d;
    const int r = kernel_distance(a, b, SIZE_MAX, d);
    if (r < 0) return nullptr;
    if (r == 0) return levenshtein_by_eq(a, b);
    return PyLong_FromSize_t(d);
}

// ---- reading views -------------------------------------------------------

// Adds a note naming where in the caller's views the exception being raised
// arose, keeping its type and text.  Errors of memory and interruptions are
// left as they are: they say nothing about the input.  A note that cannot
// be added is dropped, never put in the exception's place.
void note_where(Py_ssize_t view, Py_ssize_t candidate) {
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError))
        return;
    Ref exc = interp::take_exception();
    if (!exc) return;
    Ref note = candidate < 0
                   ? capi::steal(PyUnicode_FromFormat(
                         "view %zd (views[%zd]): a view is a list of candidates, or None for a "
                         "view that read nothing",
                         view, view))
                   : capi::steal(PyUnicode_FromFormat(
                         "view %zd, candidate %zd (views[%zd][%zd]): a candidate is a pair "
                         "(text, log probability)",
                         view, candidate, view, candidate));
    Ref done = note ? capi::steal(PyObject_CallMethod(exc.get(), "add_note", "O", note.get()))
                    : Ref();
    if (!done) PyErr_Clear();
    interp::restore_exception(std::move(exc));
}

// A view is None or a list of candidates.  1: it has candidates; 0: it read
// nothing; -1: TypeError set.
int view_has_candidates(PyObject* view) {
    if (view == Py_None) return 0;
    if (!PyList_Check(view)) {
        PyErr_Format(PyExc_TypeError, "a view must be a list or None, not %.200s",
                     interp::type_name(view));
        return -1;
    }
    return PyList_GET_SIZE(view) > 0;
}

// The candidate at `i` of a view, with a reference of its own: callbacks
// between reads, or other threads, may shrink or refill the list.
Ref candidate_at(PyObject* view, Py_ssize_t i) {
    Ref c = interp::list_item(view, i);
    if (!c) PyErr_SetString(PyExc_IndexError, "list index out of range");
    return c;
}

int not_a_candidate(PyObject* c) {
    PyErr_Format(PyExc_TypeError, "a candidate must be a tuple, not %.200s", interp::type_name(c));
    return -1;
}

// Whether a candidate unpacks as `(text, lp)`, as the interpreter's
// `text, lp = c` would unpack a tuple; false with its error set.
bool unpacked(PyObject* c) {
    if (!PyTuple_Check(c)) return not_a_candidate(c), false;
    const Py_ssize_t n = PyTuple_GET_SIZE(c);
    if (n == 2) return true;
    interp::raise_unpack_count(2, n);
    return false;
}

// ---- has_consensus -----------------------------------------------------

// The first-candidate texts of the views that have candidates.
bool collect_tops(PyObject* views, std::vector<Ref>& tops) {
    Py_ssize_t index = -1;
    const int rc = interp::for_each_item(views, [&](PyObject* view) -> int {
        ++index;
        const int has = view_has_candidates(view);
        if (has < 0) return note_where(index, -1), -1;
        if (has == 0) return 1;  // a view that read nothing
        // Emptied meanwhile (by another thread): it read nothing.
        const interp::Peeked first_ref = interp::peek_item(view, 0);
        if (!first_ref) return 1;
        PyObject* first = first_ref.get();
        if (!PyTuple_Check(first)) return not_a_candidate(first), note_where(index, 0), -1;
        if (PyTuple_GET_SIZE(first) == 0) {
            PyErr_SetString(PyExc_IndexError, "tuple index out of range");
            return note_where(index, 0), -1;
        }
        PyObject* text = PyTuple_GET_ITEM(first, 0);
        if (text != Py_None && !PyUnicode_Check(text)) {
            PyErr_Format(PyExc_TypeError, "a candidate's text must be str or None, not %.200s",
                         interp::type_name(text));
            return note_where(index, 0), -1;
        }
        tops.push_back(capi::borrow(text));
        return 1;
    });
    return rc == 0;
}

PyObject* has_consensus(PyObject* module, PyObject* views, PyObject* max_ratio) {
    State& st = State::of(module);

    std::vector<Ref> tops;
    if (!collect_tops(views, tops)) return nullptr;
    if (tops.size() < 2) Py_RETURN_TRUE;

    PyObject* first = tops[0].get();
    const Py_ssize_t len_first = interp::length(first);
    if (len_first < 0) return nullptr;
    // The largest distance still counted as the same object.
    long long limit = 0;
    Ref exact_limit;
    if (!interp::int_product_at_least_one(len_first, max_ratio, limit, exact_limit)) return nullptr;

    for (size_t i = 1; i < tops.size(); ++i) {
        PyObject* other = tops[i].get();
        Ref fn = interp::global(module, st.str_edit_distance.get());
        if (!fn) return nullptr;
        if (capi::native_module<edit_distance>(fn.get(), st.function_type.get())) {
            // Only whether the distance is within the limit matters here.
            size_t d;
            const int r = kernel_distance(first, other, static_cast<size_t>(limit), d);
            if (r < 0) return nullptr;
            if (r > 0) {
                if (d > static_cast<size_t>(limit)) Py_RETURN_FALSE;
                continue;
            }
        }
        Ref d = capi::call_own<edit_distance>(fn.get(), st.function_type.get(), first, other);
        if (!d) return nullptr;
        if (!exact_limit) {
            exact_limit = capi::steal(PyLong_FromLongLong(limit));
            if (!exact_limit) return nullptr;
        }
        Ref over = capi::steal(PyObject_RichCompare(d.get(), exact_limit.get(), Py_GT));
        if (!over) return nullptr;
        const int exceeds = PyObject_IsTrue(over.get());
        if (exceeds < 0) return nullptr;
        if (exceeds) Py_RETURN_FALSE;
    }
    Py_RETURN_TRUE;
}

// ---- fuse_candidates ---------------------------------------------------

// `_spec_ok(category, text, registry)` through the module's globals.
Ref call_spec_ok(PyObject* module, PyObject* category, PyObject* text, PyObject* registry) {
    State& st = State::of(module);
    Ref fn = interp::global(module, st.str__spec_ok.get());
    if (!fn) return {};
    return capi::call_own<spec_ok>(fn.get(), st.function_type.get(), category, text, registry);
}

PyObject* mode_str(const State& st, core::fusion::Mode mode) {
    using core::fusion::Mode;
    switch (mode) {
        case Mode::empty: return st.str_mode_empty.get();
        case Mode::single_view: return st.str_mode_single_view.get();
        case Mode::no_consensus: return st.str_mode_no_consensus.get();
        case Mode::candidate_sum: return st.str_mode_candidate_sum.get();
        case Mode::positional_vote: return st.str_mode_positional_vote.get();
        case Mode::fallback: break;
    }
    return st.str_mode_fallback.get();
}

PyObject* fusion_result(PyObject* text, double confidence, PyObject* conforms, PyObject* mode) {
    Ref conf = capi::steal(PyFloat_FromDouble(confidence));
    if (!conf) return nullptr;
    return PyTuple_Pack(4, text, conf.get(), conforms, mode);
}

// The views of one call as core's fusion reads them: each read is the
// interpreter's, with its errors, at the moment fusion asks for it.  A
// candidate is held as its tuple, unpacked: (text, lp).
class Views {
public:
    using Candidate = Ref;
    static constexpr bool compensated_sum = PY_VERSION_HEX >= 0x030C0000;

    Views(PyObject* module, PyObject* category, PyObject* registry, PyObject* require_consensus,
          PyObject* gate_views, PyObject* max_ratio)
        : module_(module), st_(State::of(module)), category_(category), registry_(registry),
          require_consensus_(require_consensus), gate_views_(gate_views), max_ratio_(max_ratio) {}

    // The views with candidates, in capture order; false with the error set.
    bool collect(PyObject* views) {
        Py_ssize_t index = -1;
        return interp::for_each_item(views, [&](PyObject* view) -> int {
                   ++index;
                   const int has = view_has_candidates(view);
                   if (has < 0) return note_where(index, -1), -1;
                   if (has > 0) {
                       views_.push_back(capi::borrow(view));
                       index_.push_back(index);
                   }
                   return 1;
               }) == 0;
    }

    size_t views() const { return views_.size(); }

    // Views of millions of candidates are read for seconds: other threads
    // get their turns and signals are answered.  The view's length and items
    // are read afresh at every step: callbacks between reads, or other
    // threads, may shrink or refill the list.
    int next(size_t v, size_t i, Ref& c) {
        if (!yielding_.step()) return -1;
        c = interp::list_item(views_[v].get(), static_cast<Py_ssize_t>(i));
        if (!c) return 0;
        if (unpacked(c.get())) return 1;
        note_where(index_[v], static_cast<Py_ssize_t>(i));
        return -1;
    }

    bool first(size_t v, Ref& c) {
        c = candidate_at(views_[v].get(), 0);
        if (!c) return false;
        if (unpacked(c.get())) return true;
        note_where(index_[v], 0);
        return false;
    }

    static PyObject* text(const Ref& c) { return PyTuple_GET_ITEM(c.get(), 0); }

    bool lp(const Ref& c, double& out) {
        if (interp::as_double(PyTuple_GET_ITEM(c.get(), 1), out)) return true;
        return note_candidate(c), false;
    }

    bool text_id(const Ref& c, size_t& id) {
        const Py_ssize_t e = texts_.index_of(text(c));
        id = static_cast<size_t>(e);
        if (e < 0) note_candidate(c);
        return e >= 0;
    }

    int conforms(const Ref& c) { return truth_of(call_spec_ok(module_, category_, text(c), registry_)); }

    int conforms_text(size_t id) {
        if (!yielding_.step()) return -1;
        // Hold the entry's text: _spec_ok may run any code.
        Ref t = capi::borrow(texts_.key(id));
        return truth_of(call_spec_ok(module_, category_, t.get(), registry_));
    }

    // `not require_consensus or has_consensus(views, max_ratio)`, the gate
    // looked up in the module's globals.  The flag's truth is asked here, at
    // the gate, and not as the call is bound (capi::Truth): a single view or
    // none never reaches the gate, whatever the flag's __bool__ would do, and
    // max_ratio reaches has_consensus as the caller gave it.
    int agreed() {
        const int required = PyObject_IsTrue(require_consensus_);
        if (required <= 0) return required < 0 ? -1 : 1;
        Ref fn = interp::global(module_, st_.str_has_consensus.get());
        if (!fn) return -1;
        return truth_of(capi::call_own<has_consensus>(fn.get(), st_.function_type.get(),
                                                      gate_views_, max_ratio_));
    }

    bool text_length(const Ref& c, size_t& n) {
        PyObject* t = text(c);
        if (!PyUnicode_Check(t)) {
            PyErr_Format(PyExc_TypeError, "a candidate's text must be str, not %.200s",
                         interp::type_name(t));
            return note_candidate(c), false;
        }
        n = static_cast<size_t>(PyUnicode_GET_LENGTH(t));
        return true;
    }

    // The code points of a text that text_length() accepted; the candidate
    // holds it, and a str never changes.
    template <class F>
    void with_text(const Ref& c, F&& f) {
        interp::with_code_points(text(c), f);
    }

    // Plain numbers and code points only: long work lets the other threads run.
    static interp::SizedWork plain_work(size_t steps) {
        return interp::SizedWork(steps, interp::Gil::release);
    }

    // The result tuple of what core's fusion answered.
    PyObject* result(core::fusion::Outcome<Ref>& out) {
        using core::fusion::Mode;
        Ref voted;
        PyObject* answer;
        switch (out.mode) {
            case Mode::empty: answer = st_.str_empty.get(); break;
            case Mode::candidate_sum: answer = texts_.key(out.text_id); break;
            case Mode::positional_vote:
                voted = interp::build_str(static_cast<Py_ssize_t>(out.voted.size()), out.maxchar,
                                          [&](auto* d) {
                                              using C = std::remove_reference_t<decltype(*d)>;
                                              for (uint32_t ch : out.voted) *d++ = static_cast<C>(ch);
                                          });
                if (!voted) return nullptr;
                answer = voted.get();
                break;
            default: answer = text(out.candidate);
        }
        // The entry's text stays ours while _spec_ok runs any code.
        Ref held = capi::borrow(answer);
        Ref verdict;
        switch (out.conforms) {
            case core::fusion::Verdict::no: verdict = capi::borrow(Py_False); break;
            case core::fusion::Verdict::yes: verdict = capi::borrow(Py_True); break;
            case core::fusion::Verdict::ask:
                verdict = call_spec_ok(module_, category_, held.get(), registry_);
                if (!verdict) return nullptr;
        }
        return fusion_result(held.get(), out.confidence, verdict.get(), mode_str(st_, out.mode));
    }

private:
    static int truth_of(const Ref& r) { return r ? PyObject_IsTrue(r.get()) : -1; }

    // The note for a candidate already read, found where the views hold it
    // now (an error's path only).  The exception is set aside meanwhile:
    // reading a list past its end clears the error indicator on
    // free-threaded builds.
    void note_candidate(const Ref& c) {
        Ref raised = interp::take_exception();
        Py_ssize_t view = -1, at = -1;
        for (size_t v = 0; v < views_.size() && view < 0; ++v)
            for (Py_ssize_t i = 0;; ++i) {
                const interp::Peeked item = interp::peek_item(views_[v].get(), i);
                if (!item) break;
                if (item.get() == c.get()) {
                    view = index_[v];
                    at = i;
                    break;
                }
            }
        interp::restore_exception(std::move(raised));
        if (view >= 0) note_where(view, at);
    }

    PyObject* module_;
    State& st_;
    PyObject *category_, *registry_, *require_consensus_, *gate_views_, *max_ratio_;
    std::vector<Ref> views_;  // the views with candidates, in capture order
    std::vector<Py_ssize_t> index_;  // each one's place among the views given
    KeyTable texts_;  // stage 1's distinct texts
    interp::Yielding yielding_;
};

PyObject* fuse_candidates(PyObject* module, PyObject* views, PyObject* category,
                          PyObject* registry, PyObject* require_consensus, PyObject* max_ratio) {
    // A one-shot iterator would be used up by the first pass and leave the
    // consensus gate nothing to check: take such input into a list once.
    // Lists and tuples are used as they are, so a replaced has_consensus
    // still receives the caller's own object; a subclass is read through its
    // own iteration, yet handed to the gate as it came.
    Ref listed = PyList_CheckExact(views) || PyTuple_CheckExact(views)
                     ? capi::borrow(views)
                     : capi::steal(PySequence_List(views));
    if (!listed) return nullptr;
    PyObject* gate_views = PyList_Check(views) || PyTuple_Check(views) ? views : listed.get();

    Views source(module, category, registry, require_consensus, gate_views, max_ratio);
    if (!source.collect(listed.get())) return nullptr;
    std::optional<core::fusion::Outcome<Ref>> out = core::fusion::fuse(source);
    return out ? source.result(*out) : nullptr;
}

// ---- fuse ------------------------------------------------------------------

// fuse's cleaning, gate and shares, in plain C++.
namespace fuse_core = core::fusion::views;

constexpr interp::RecordField fused_fields[] = {
    {"text", "str"},      {"confidence", "float"},          {"conforms", "bool"},
    {"mode", "str"},      {"views", "int"},                 {"read", "int"},
    {"support", "int"},   {"first", "int"},                 {"dissent", "tuple[int, ...]"},
    {"unreadable", "tuple[int, ...]"}};

// The category as fuse's cleaning knows it; false with the error set (a
// category whose comparison raises).
bool category_of(State& st, PyObject* category, fuse_core::Category& out) {
    const std::pair<PyObject*, fuse_core::Category> known[] = {
        {st.str_container_no.get(), fuse_core::Category::container_no},
        {st.str_iso_type.get(), fuse_core::Category::iso_type},
        {st.str_owner_code.get(), fuse_core::Category::owner_code},
        {st.str_serial.get(), fuse_core::Category::serial}};
    for (const auto& [name, cat] : known) {
        const int eq = equals(category, name);
        if (eq < 0) return false;
        if (eq) {
            out = cat;
            return true;
        }
    }
    out = fuse_core::Category::free_text;
    return true;
}

Ref text_str(const fuse_core::Text& t) {
    uint32_t maxchar = 0;
    for (char32_t c : t) maxchar = std::max<uint32_t>(maxchar, c);
    return interp::build_str(static_cast<Py_ssize_t>(t.size()), maxchar, [&](auto* d) {
        using C = std::remove_reference_t<decltype(*d)>;
        for (char32_t c : t) *d++ = static_cast<C>(c);
    });
}

// One candidate, (text, score) as a tuple or a list of two, read once into
// `out`; false with the error set.
bool read_candidate(PyObject* c, fuse_core::Category cat, fuse_core::Candidate& out) {
    Ref text, score;
    if (PyTuple_Check(c) || PyList_Check(c)) {
        const Py_ssize_t n = PyTuple_Check(c) ? PyTuple_GET_SIZE(c) : PyList_GET_SIZE(c);
        if (n != 2) {
            interp::raise_unpack_count(2, n);
            return false;
        }
        if (PyTuple_Check(c)) {
            text = capi::borrow(PyTuple_GET_ITEM(c, 0));
            score = capi::borrow(PyTuple_GET_ITEM(c, 1));
        } else {
            // Another thread may shrink the list between the two reads.
            text = interp::list_item(c, 0);
            score = text ? interp::list_item(c, 1) : Ref();
            if (!score) {
                interp::raise_unpack_count(2, 1);
                return false;
            }
        }
    } else {
        PyErr_Format(PyExc_TypeError, "a candidate must be a tuple, not %.200s",
                     interp::type_name(c));
        return false;
    }
    if (text.get() == Py_None) {
        out.cleaned = {};
    } else if (PyUnicode_Check(text.get())) {
        out.cleaned = interp::with_code_points(
            text.get(), [cat](auto p, size_t n) { return fuse_core::clean(cat, p, n); });
    } else {
        PyErr_Format(PyExc_TypeError, "a candidate's text must be str or None, not %.200s",
                     interp::type_name(text.get()));
        return false;
    }
    return interp::as_double(score.get(), out.score);
}

// Every view as given, read once: what runs later (the category's rules,
// other threads) cannot change what is fused.  False with the error set,
// noted with the view and candidate where it arose.
bool read_views(PyObject* listed, fuse_core::Category cat, std::vector<fuse_core::View>& out) {
    interp::Yielding yielding;
    Py_ssize_t index = -1;
    return interp::for_each_item(listed, [&](PyObject* view) -> int {
               ++index;
               out.emplace_back();
               if (view_has_candidates(view) < 0) return note_where(index, -1), -1;
               if (view == Py_None) return 1;
               out.back().candidates.reserve(static_cast<size_t>(PyList_GET_SIZE(view)));
               for (Py_ssize_t i = 0;; ++i) {
                   if (!yielding.step()) return -1;
                   Ref c = interp::list_item(view, i);
                   if (!c) break;
                   fuse_core::Candidate cand;
                   if (!read_candidate(c.get(), cat, cand)) return note_where(index, i), -1;
                   out.back().candidates.push_back(std::move(cand));
               }
               return 1;
           }) == 0;
}

// What fuse asks while it decides: the category's rule through the module's
// `_spec_ok`, and bounded edit distances.
class FuseEnv {
public:
    FuseEnv(PyObject* module, PyObject* category, PyObject* registry)
        : module_(module), category_(category), registry_(registry) {}

    int conforms(const fuse_core::Text& t) {
        if (!yielding_.step()) return -1;
        Ref s = text_str(t);
        if (!s) return -1;
        Ref verdict = call_spec_ok(module_, category_, s.get(), registry_);
        return verdict ? PyObject_IsTrue(verdict.get()) : -1;
    }

    size_t within(const fuse_core::Text& a, const fuse_core::Text& b, size_t limit) {
        const size_t d = run_kernel(a.data(), a.size(), b.data(), b.size(), limit);
        return d == core::kAborted ? fuse_core::kFailed : d;
    }

    // Merging our own copy of the views touches no object: long work lets
    // other threads run.
    static interp::SizedWork plain_work(size_t steps) {
        return interp::SizedWork(steps, interp::Gil::release);
    }

private:
    PyObject *module_, *category_, *registry_;
    interp::Yielding yielding_;
};

Ref index_tuple(const std::vector<size_t>& ix) {
    Ref t = capi::steal(PyTuple_New(static_cast<Py_ssize_t>(ix.size())));
    if (!t) return t;
    for (size_t k = 0; k < ix.size(); ++k) {
        PyObject* i = PyLong_FromSize_t(ix[k]);
        if (!i) return {};
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(k), i);
    }
    return t;
}

PyObject* fuse(PyObject* module, PyObject* views, PyObject* category, PyObject* registry,
               capi::FiniteFloat max_ratio) {
    State& st = State::of(module);
    fuse_core::Category cat;
    if (!category_of(st, category, cat)) return nullptr;
    Ref listed = PyList_CheckExact(views) || PyTuple_CheckExact(views)
                     ? capi::borrow(views)
                     : capi::steal(PySequence_List(views));
    if (!listed) return nullptr;

    std::optional<fuse_core::Result> out;
    try {
        std::vector<fuse_core::View> given;
        if (!read_views(listed.get(), cat, given)) return nullptr;
        FuseEnv env(module, category, registry);
        out = fuse_core::fuse_views(env, max_ratio.value, given);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    if (!out) return nullptr;
    const fuse_core::Result& r = *out;

    Ref text = r.mode == fuse_core::Mode::empty ? st.str_empty.copy() : text_str(r.text);
    if (!text) return nullptr;
    bool conforms = r.conforms == fuse_core::Verdict::yes;
    if (r.conforms == fuse_core::Verdict::ask) {
        Ref verdict = call_spec_ok(module, category, text.get(), registry);
        const int ok = verdict ? PyObject_IsTrue(verdict.get()) : -1;
        if (ok < 0) return nullptr;
        conforms = ok;
    }
    Ref confidence = capi::steal(PyFloat_FromDouble(std::isfinite(r.confidence) ? r.confidence : 0.0));
    Ref n_views = confidence ? capi::steal(PyLong_FromSize_t(r.views)) : Ref();
    Ref n_read = n_views ? capi::steal(PyLong_FromSize_t(r.read)) : Ref();
    Ref n_support = n_read ? capi::steal(PyLong_FromSize_t(r.support)) : Ref();
    Ref n_first = n_support ? capi::steal(PyLong_FromSize_t(r.first)) : Ref();
    Ref dissent = n_first ? index_tuple(r.dissent) : Ref();
    Ref unreadable = dissent ? index_tuple(r.unreadable) : Ref();
    if (!unreadable) return nullptr;
    Ref cls = interp::global(module, st.str_Fused.get());
    if (!cls) return nullptr;
    return st.fused_record.build(
        cls.get(), {text.get(), confidence.get(), conforms ? Py_True : Py_False,
                    mode_str(st, r.mode), n_views.get(), n_read.get(), n_support.get(),
                    n_first.get(), dissent.get(), unreadable.get()});
}

// ---- group_key ---------------------------------------------------------

// The path functions and the pattern themselves, for anything that is not a
// plain str (a subclass, bytes, a path object): whatever they make of it.
PyObject* group_key_generic(State& st, PyObject* file_name) {
    Ref os = capi::steal(PyImport_Import(st.str_os.get()));
    if (!os) return nullptr;
    Ref path = capi::steal(PyObject_GetAttr(os.get(), st.str_path.get()));
    if (!path) return nullptr;
    Ref base = capi::steal(PyObject_CallMethodOneArg(path.get(), st.str_basename.get(), file_name));
    if (!base) return nullptr;
    Ref parts = capi::steal(PyObject_CallMethodOneArg(path.get(), st.str_splitext.get(), base.get()));
    if (!parts) return nullptr;
    Ref stem = capi::steal(PySequence_GetItem(parts.get(), 0));
    if (!stem) return nullptr;
    Ref re = capi::steal(PyImport_Import(st.str_re.get()));
    if (!re) return nullptr;
    PyObject* match_args[] = {re.get(), st.str_key_pattern.get(), stem.get()};
    Ref match = capi::steal(PyObject_VectorcallMethod(
        st.str_match.get(), match_args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!match) return nullptr;
    if (match.get() == Py_None) return stem.release();
    Ref one = capi::steal(PyLong_FromLong(1));
    if (!one) return nullptr;
    return PyObject_CallMethodOneArg(match.get(), st.str_group.get(), one.get());
}

PyObject* group_key(PyObject* module, PyObject* file_name) {
    if (!PyUnicode_CheckExact(file_name)) return group_key_generic(State::of(module), file_name);
    const auto [start, end] = interp::with_code_points(
        file_name, [](auto p, size_t n) { return core::fusion::group_key_span(p, n); });
    if (start == 0 && end == static_cast<size_t>(PyUnicode_GET_LENGTH(file_name)))
        return capi::borrow(file_name).release();
    return PyUnicode_Substring(file_name, static_cast<Py_ssize_t>(start),
                               static_cast<Py_ssize_t>(end));
}

constexpr capi::Param spec_ok_params[] = {
    {"category", "str"}, {"text", "str"}, {"registry", nullptr, capi::None}};
constexpr capi::Param edit_distance_params[] = {{"a", "str"}, {"b", "str"}};

constexpr capi::Param has_consensus_params[] = {{"views", "list[list[tuple[str, float]]]"},
                                                {"max_ratio", "float", 0.3}};
constexpr capi::Param fuse_candidates_params[] = {{"views", "list[list[tuple[str, float]]]"},
                                                  {"category", "str"},
                                                  {"registry", nullptr, capi::None},
                                                  {"require_consensus", "bool", true},
                                                  {"max_ratio", "float", 0.3}};
constexpr capi::Param group_key_params[] = {{"file_name", "str"}};
constexpr capi::Param fuse_params[] = {
    {"views", "list[list[tuple[str, float]] | None]"},
    {"category", "str | None"},
    {"registry", nullptr, capi::None},
    {.name = "max_ratio", .annotation = "float", .value = 0.3, .keyword_only = true}};

constexpr capi::FunctionSpec functions[] = {
    {.name = "_spec_ok", .params = spec_ok_params, .impl = capi::impl<spec_ok>, .returns = "bool",
     .doc = R"doc(Whether text conforms to the rules of its field category.

container_no: iso6346.is_valid, then registry.is_registered(text[:4])
when a truthy registry is given; iso_type: iso6346.is_valid_size_type;
owner_code: iso6346.is_valid_owner_code(text, registry); serial: a full
match of iso6346.RE_SERIAL; any other category: text is non-empty.)doc"},
    {.name = "edit_distance", .params = edit_distance_params, .impl = capi::impl<edit_distance>,
     .returns = "int",
     .doc = "Levenshtein distance between a and b (unit costs, no transpositions)."},
    {.name = "has_consensus", .params = has_consensus_params, .impl = capi::impl<has_consensus>,
     .returns = "bool",
     .doc = R"doc(Whether the views look at the same object.

Compares the first choice of every view that has candidates with the
first view's: each must be within limit = max(1, int(len(first) *
max_ratio)) edits of it.  Fewer than two such views always agree.)doc"},
    {.name = "fuse_candidates", .params = fuse_candidates_params, .impl = capi::impl<fuse_candidates>,
     .returns = "tuple[str, float, bool, str]",
     .doc = R"doc(Fuse the candidate lists of one group's views into one answer.

Returns (text, confidence, conforms, mode).  mode is "empty" (no view
has candidates), "single_view" (exactly one has), "no_consensus"
(consensus required and the views read different objects: the best
view's first choice), "candidate_sum" (the best-ranked conforming text
by log probabilities summed across views), "positional_vote" (no
conforming text: a confidence-weighted vote per character position
among the views whose first choices share the most common length) or
"fallback" (that length is 0: the best view's first choice).)doc"},
    {.name = "fuse", .params = fuse_params, .impl = capi::impl<fuse>, .returns = "Fused",
     .doc = R"doc(Fuse one capture's views as a real recogniser reads them.

Each view is a list of (text, score) candidates, score the natural-log
probability of the whole text, or None or [] for a view that read
nothing.  Texts are cleaned for the category (blanks, separators and the
marks of the box around a check digit dropped, upper-cased, look-alike
letters and digits put right where the category fixes which is which),
equal texts within a view merged by adding their probabilities, and each
view's candidates turned into shares that add up to 1.  A view none of
whose candidates could be the category's kind of text is set aside
(unreadable).  The reading that the readable views give the most share
anchors the gate; a view whose reading is another object (another number
that passes the check digit, or one further than max_ratio of the
anchor's length) is left out and named in dissent; without a majority of
the readable views the result is "no_consensus".

confidence is the answer's share summed over the views that agree,
divided by the number of readable views: every readable view counts,
and one that does not list the answer counts against it.

Returns a Fused: text, confidence, conforms, mode (as fuse_candidates),
views, read, support, first, dissent and unreadable.)doc"},
    {.name = "group_key", .params = group_key_params, .impl = capi::impl<group_key>, .returns = "str",
     .doc = R"doc(The capture key shared by the images of one gate capture.

The file name's stem (last path component, extension dropped) up to
its second hyphen, when it begins with two non-empty hyphen-separated
fields; otherwise the whole stem.

'1-122700001-OCR-AH-A01.jpg' -> '1-122700001'.)doc"},
};

int exec(PyObject* module, State& st) {
    if (!capi::import_module(module, "collections") || !capi::import_module(module, "math"))
        return -1;
    if (!capi::import_relative(module, "iso6346")) return -1;
    Ref four = capi::steal(PyLong_FromLong(4));
    st.first_four = four ? capi::steal(PySlice_New(Py_None, four.get(), Py_None)) : Ref();
    if (!st.first_four) return -1;
    Ref iso = interp::global(module, st.str_iso6346.get());
    if (!iso || !own_serial_pattern(iso.get(), st.own_serial_pattern) ||
        !own_function(iso.get(), st.str_is_valid.get(), st.own_is_valid) ||
        !own_function(iso.get(), st.str_is_valid_size_type.get(), st.own_is_valid_size_type) ||
        !own_function(iso.get(), st.str_is_valid_owner_code.get(), st.own_is_valid_owner_code))
        return -1;
    Ref dataclasses = capi::steal(PyImport_ImportModule("dataclasses"));
    Ref dataclass =
        dataclasses ? capi::steal(PyObject_GetAttrString(dataclasses.get(), "dataclass")) : Ref();
    if (!dataclass) return -1;
    return capi::add_object(module, "Fused",
                            st.fused_record.make(module, "Fused", fused_fields, dataclass.get()))
               ? 0
               : -1;
}

constexpr capi::ModuleSpec<State> spec{
    .doc = R"doc(Multi-view fusion.

Gate capture photographs one container with five cameras at once (AH, AS,
LB, LF, RF).  Characters smeared by shade or backlight in one view are
often crisp in another, so fusing the views' beam-search candidates beats
any single view.  Fusion has two stages:

1. Candidate log-probability summing: every view contributes its
   candidates, scored relative to its own first choice, and the scores of
   identical texts add up; a text loses 3.0 for every view that never
   listed it.  A text that no view ranked first, but every view ranked
   second, can win.  The best-ranked text that conforms to its field's
   rules is the answer.
2. Positional voting, only when stage 1 found nothing conforming: among
   the views whose first choices share the most common length, each
   position gets a confidence-weighted vote.

Before fusing, a consensus gate checks that the views read the same
object: a group that holds two containers would otherwise fuse into a
confident wrong answer.  The threshold scales with the text's length.)doc",
    .functions = functions, .interned = interned, .exec = exec};

}  // namespace
}  // namespace velkor::fusion

CAPI_MODULE(velkor, fusion, velkor::fusion::spec)
