// velkor.merge: container numbers painted as two blocks, put back together
// or refused.
#include "capi/capi.hpp"
#include "interp/interp.hpp"
#include "interp/record.hpp"
#include "core/merge.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::merge {
namespace {

using capi::Ref;
using core::merge::Coord;

// Interned strs are spelt str_ and what they hold.
struct State : capi::ModuleState<State> {
    // Names of module globals, read from the module's dict at every call.
    Ref str_iso6346, str_MergeResult, str__center;
    // Names of iso6346's functions, also looked up at every call.
    Ref str_normalize, str_is_valid, str_repair, str_compute_check_digit;
    // Fragment attributes and the categories that matter.
    Ref str_category, str_box, str_owner_code, str_serial;
    // MergeResult's `how` texts.
    Ref str_joined, str_computed_check_digit, str_failed;
    Ref str_empty;
    interp::FrozenRecord<5> record;
    // Our own _center, so that pair_fragments can tell whether the global
    // still is it.
    Ref center_fn;
    Ref i0, i1, i2, i3;

    int visit(auto&& f) {
        if (int rc = record.visit(f)) return rc;
        return capi::visit_refs(f, center_fn, i0, i1, i2, i3);
    }
};

constexpr capi::Interned<State> interned[] = {
    {&State::str_iso6346, "iso6346"},
    {&State::str_MergeResult, "MergeResult"},
    {&State::str__center, "_center"},
    {&State::str_normalize, "normalize"},
    {&State::str_is_valid, "is_valid"},
    {&State::str_repair, "repair"},
    {&State::str_compute_check_digit, "compute_check_digit"},
    {&State::str_category, "category"},
    {&State::str_box, "box"},
    {&State::str_owner_code, "owner_code"},
    {&State::str_serial, "serial"},
    {&State::str_joined, "joined"},
    {&State::str_computed_check_digit, "computed_check_digit"},
    {&State::str_failed, "failed"},
    {&State::str_empty, ""},
};


// ---- shared pieces --------------------------------------------------------

// `iso6346.<attr>`.
Ref iso_attr(PyObject* module, PyObject* attr) {
    return interp::global_attr(module, State::of(module).str_iso6346.get(), attr);
}

// `iso6346.<attr>(arg)`.
Ref call_iso(PyObject* module, PyObject* attr, PyObject* arg) {
    return interp::call_global_attr(module, State::of(module).str_iso6346.get(), attr, arg);
}

using interp::length;

Ref join(const State& st, std::initializer_list<PyObject*> parts) {
    return interp::join(parts, st.str_empty.get());
}

// ---- notes on errors ------------------------------------------------------

// An error keeps the type and text the interpreter gave it; a note
// (BaseException.add_note, printed under the traceback) says which argument
// or fragment it came from and what to pass.  `make` builds the note's text
// with no error set; a note that cannot be made or added is left out, and
// the error goes on as it was raised.
template <class Make>
void add_note(Make&& make) {
    Ref exc = interp::take_exception();
    if (!exc) return;
    if (Ref note = make()) {
        static const char add_note_name[] = "add_note";
        Ref r = capi::steal(PyObject_CallMethod(exc.get(), add_note_name, "O", note.get()));
        if (!r) PyErr_Clear();
    } else {
        PyErr_Clear();
    }
    interp::restore_exception(std::move(exc));
}

// After a failed read of `box`: when the error is an IndexError and the box
// has fewer than the four items a box needs, a note naming whose box it is
// (`whose`, such as "pair_fragments: the box of fragments[1], an owner_code
// fragment,") and its length.
void note_short_box(PyObject* box, const char* whose) {
    if (!PyErr_ExceptionMatches(PyExc_IndexError)) return;
    add_note([&]() -> Ref {
        const Py_ssize_t n = PyObject_Size(box);
        if (n < 0 || n >= 4) return Ref();
        return capi::steal(PyUnicode_FromFormat(
            "%s has %zd item%s; a box is (left, top, right, bottom)", whose, n,
            n == 1 ? "" : "s"));
    });
}

// ---- MergeResult ----------------------------------------------------------

constexpr interp::RecordField record_fields[] = {
    {"number", "str | None"}, {"ok", "bool"}, {"how", "str"}, {"owner", "str", ""},
    {"serial", "str", ""}};

// MergeResult(number, ok, how, owner, serial), the class read from the
// module's globals now.
PyObject* make_record(PyObject* module, PyObject* number, bool ok, PyObject* how,
                      PyObject* owner, PyObject* serial) {
    State& st = State::of(module);
    Ref cls = interp::global(module, st.str_MergeResult.get());
    if (!cls) return nullptr;
    return st.record.build(cls.get(), {number, ok ? Py_True : Py_False, how, owner, serial});
}

// ---- merge_owner_serial ---------------------------------------------------

PyObject* merge_joined(PyObject* module, PyObject* owner, PyObject* serial) {
    const State& st = State::of(module);
    Ref candidate = join(st, {owner, serial});
    if (!candidate) return nullptr;
    Ref valid = call_iso(module, st.str_is_valid.get(), candidate.get());
    if (!valid) return nullptr;
    int yes = PyObject_IsTrue(valid.get());
    if (yes < 0) return nullptr;
    valid.reset();
    if (yes) return make_record(module, candidate.get(), true, st.str_joined.get(), owner, serial);

    Ref repaired = call_iso(module, st.str_repair.get(), candidate.get());
    if (!repaired) return nullptr;
    Ref fixed, unused;
    if (!interp::unpack(repaired.get(), fixed, unused)) return nullptr;
    repaired.reset();
    yes = PyObject_IsTrue(fixed.get());
    if (yes < 0) return nullptr;
    // A repaired number is taken as the rules module gave it: it made it, so
    // it is neither checked nor normalised again.
    if (yes) return make_record(module, fixed.get(), true, st.str_joined.get(), owner, serial);
    return make_record(module, candidate.get(), false, st.str_failed.get(), owner, serial);
}

PyObject* merge_with_check_digit(PyObject* module, PyObject* owner, PyObject* serial) {
    const State& st = State::of(module);
    Ref digit;
    {
        // Only the check-digit call itself may refuse with ValueError.
        Ref fn = iso_attr(module, st.str_compute_check_digit.get());
        Ref arg = fn ? join(st, {owner, serial}) : Ref();
        digit = arg ? interp::call(fn.get(), arg.get()) : Ref();
        if (!digit) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) return nullptr;
            PyErr_Clear();
            return make_record(module, Py_None, false, st.str_failed.get(), owner, serial);
        }
    }
    if (PyLong_CheckExact(digit.get()) && interp::all_ascii({owner, serial})) {
        // str() of a plain int is its decimal digits: written in place.
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(digit.get(), &overflow);
        char buf[24];
        const auto written = std::to_chars(buf, buf + sizeof buf, v);
        if (!overflow && written.ec == std::errc()) {
            Ref number = interp::join_ascii({owner, serial},
                                    std::string_view(buf, static_cast<size_t>(written.ptr - buf)));
            if (!number) return nullptr;
            return make_record(module, number.get(), true, st.str_computed_check_digit.get(), owner,
                               serial);
        }
    }
    Ref text = PyUnicode_CheckExact(digit.get()) ? std::move(digit)
                                                 : capi::steal(PyObject_Str(digit.get()));
    if (!text) return nullptr;
    Ref number = join(st, {owner, serial, text.get()});
    if (!number) return nullptr;
    return make_record(module, number.get(), true, st.str_computed_check_digit.get(), owner, serial);
}

// After iso6346.normalize failed on an argument that is not a str: a note
// naming the argument, since the error names only normalize, which the
// caller never called.
void note_argument(PyObject* arg, const char* name, const char* what) {
    if (PyUnicode_Check(arg)) return;
    add_note([&] {
        return capi::steal(PyUnicode_FromFormat(
            "merge_owner_serial: the argument %s %s%s; pass the %s's text as a str", name,
            arg == Py_None ? "is " : "has type ", arg == Py_None ? "None" : Py_TYPE(arg)->tp_name,
            what));
    });
}

PyObject* merge_owner_serial(PyObject* module, PyObject* owner, PyObject* serial) {
    const State& st = State::of(module);
    Ref normal_owner = call_iso(module, st.str_normalize.get(), owner);
    if (!normal_owner) {
        note_argument(owner, "owner", "owner code");
        return nullptr;
    }
    Ref normal_serial = call_iso(module, st.str_normalize.get(), serial);
    if (!normal_serial) {
        note_argument(serial, "serial", "serial");
        return nullptr;
    }
    PyObject* o = normal_owner.get();
    PyObject* s = normal_serial.get();

    // The two length tests are made one after the other, each measuring the
    // owner and, only for a 4-character owner, the serial; a plain str
    // answers the same both times, anything else is asked again.
    Py_ssize_t olen = length(o);
    if (olen < 0) return nullptr;
    Py_ssize_t slen = -1;
    if (olen == 4) {
        if ((slen = length(s)) < 0) return nullptr;
        if (slen == 7) return merge_joined(module, o, s);
    }
    if (!PyUnicode_CheckExact(o) && (olen = length(o)) < 0) return nullptr;
    if (olen == 4) {
        if ((slen < 0 || !PyUnicode_CheckExact(s)) && (slen = length(s)) < 0) return nullptr;
        if (slen == 6) return merge_with_check_digit(module, o, s);
    }
    return make_record(module, Py_None, false, st.str_failed.get(), o, s);
}

// ---- box centres and distances --------------------------------------------

// A coordinate of an exact int (within 64 bits) or float.
[[gnu::always_inline]] inline bool load_coord(PyObject* o, Coord& out) {
    if (PyFloat_CheckExact(o)) {
        out = Coord::of_float(PyFloat_AS_DOUBLE(o));
        return true;
    }
    const std::optional<int64_t> v = interp::exact_int64(o);
    if (v) out = Coord::of_int(*v);
    return v.has_value();
}

// Items 0..3 of a box that is an exact tuple or list of such coordinates:
// reading them has no side effects, so a caller that cannot use them has
// lost nothing and can go the interpreter's way with the same box.  A list
// is read under its critical section by the caller (another thread may
// change it): see load_box.
[[gnu::always_inline]] inline bool load_box_items(PyObject* box, Coord out[4]) {
    if (PySequence_Fast_GET_SIZE(box) < 4) return false;
    for (Py_ssize_t i = 0; i < 4; ++i)
        if (!load_coord(PySequence_Fast_GET_ITEM(box, i), out[i])) return false;
    return true;
}

// For an exact tuple, or for an exact list with its items held still;
// false for anything else.
[[gnu::always_inline]] inline bool load_box(PyObject* box, Coord out[4]) {
    if (PyTuple_CheckExact(box)) return load_box_items(box, out);
    if (!PyList_CheckExact(box)) return false;
    interp::CriticalSection cs(box);
    return load_box_items(box, out);
}

// The centre of four values that a double holds exactly (interp::exact_double)
// is computed in doubles with the very result of the interpreter's
// arithmetic: an int sum is exact there, and rounding it once before halving
// gives the same double as rounding the exact half.
[[gnu::always_inline]] inline bool native_center_items(PyObject* box, double& x, double& y) {
    if (PySequence_Fast_GET_SIZE(box) < 4) return false;
    PyObject** items = PySequence_Fast_ITEMS(box);
    double v[4];
    if (interp::exact_double(items[0], v[0]) && interp::exact_double(items[1], v[1]) &&
        interp::exact_double(items[2], v[2]) && interp::exact_double(items[3], v[3])) {
        x = (v[0] + v[2]) / 2.0;
        y = (v[1] + v[3]) / 2.0;
        return true;
    }
    // Larger ints: summed exactly in 64 bits first.
    Coord b[4];
    if (!load_box_items(box, b)) return false;
    const auto sx = core::merge::add(b[0], b[2]);
    const auto sy = core::merge::add(b[1], b[3]);
    if (!sx || !sy) return false;
    x = core::merge::half(*sx);
    y = core::merge::half(*sy);
    return true;
}

[[gnu::always_inline]] inline bool native_center(PyObject* box, double& x, double& y) {
    if (PyTuple_CheckExact(box)) return native_center_items(box, x, y);
    if (!PyList_CheckExact(box)) return false;
    interp::CriticalSection cs(box);
    return native_center_items(box, x, y);
}

// box[i] as the interpreter subscripts it.
Ref item(const State& st, PyObject* box, int i) {
    if (PyTuple_CheckExact(box) && i < PyTuple_GET_SIZE(box))
        return capi::borrow(PyTuple_GET_ITEM(box, i));
    if (PyList_CheckExact(box))
        if (Ref v = interp::list_item(box, i)) return v;
    PyObject* index[] = {st.i0.get(), st.i1.get(), st.i2.get(), st.i3.get()};
    return capi::steal(PyObject_GetItem(box, index[i]));
}

// ((box[0] + box[2]) / 2, (box[1] + box[3]) / 2) in the items' own
// arithmetic.
bool generic_center(const State& st, PyObject* box, Ref& x, Ref& y) {
    Ref out[2];
    for (int axis = 0; axis < 2; ++axis) {
        Ref lo = item(st, box, axis);
        Ref hi = lo ? item(st, box, axis + 2) : Ref();
        Ref sum = hi ? capi::steal(PyNumber_Add(lo.get(), hi.get())) : Ref();
        out[axis] = sum ? capi::steal(PyNumber_TrueDivide(sum.get(), st.i2.get())) : Ref();
        if (!out[axis]) return false;
    }
    x = std::move(out[0]);
    y = std::move(out[1]);
    return true;
}

PyObject* center(PyObject* module, PyObject* box) {
    double x, y;
    if (native_center(box, x, y)) {
        Ref fx = capi::steal(PyFloat_FromDouble(x));
        Ref fy = fx ? capi::steal(PyFloat_FromDouble(y)) : Ref();
        return fy ? interp::tuple(fx, fy).release() : nullptr;
    }
    Ref gx, gy;
    if (!generic_center(State::of(module), box, gx, gy)) {
        note_short_box(box, "_center: the box");
        return nullptr;
    }
    return interp::tuple(gx, gy).release();
}

using interp::add;
using interp::subtract;

bool square(const State& st, const interp::Number& a, interp::Number& out) {
    if (a.native()) {
        bool overflow;
        const double r = core::merge::square(a.d, overflow);
        if (overflow) return interp::raise_float_overflow();
        out = interp::Number::of(r);
        return true;
    }
    Ref r = capi::steal(PyNumber_Power(a.o.get(), st.i2.get(), Py_None));
    if (!r) return false;
    out = interp::Number::of(std::move(r));
    return true;
}

struct Point {
    interp::Number x, y;
    bool native() const { return x.native() && y.native(); }
};

// (a.x - b.x) ** 2 + (a.y - b.y) ** 2 for two centres of floats.
[[gnu::always_inline]] inline bool native_distance(const Point& a, const Point& b, double& d) {
    bool overflow;
    const double sx = core::merge::square(a.x.d - b.x.d, overflow);
    if (overflow) return interp::raise_float_overflow();
    const double sy = core::merge::square(a.y.d - b.y.d, overflow);
    if (overflow) return interp::raise_float_overflow();
    d = sx + sy;
    return true;
}

// The same for centres of any numbers, in the interpreter's arithmetic.
bool generic_distance(const State& st, const Point& a, const Point& b, interp::Number& d) {
    interp::Number dx, sx, dy, sy;
    return subtract(a.x, b.x, dx) && square(st, dx, sx) && subtract(a.y, b.y, dy) &&
           square(st, dy, sy) && add(sx, sy, d);
}

// After a failed centre of `fragment`, one of pair_fragments' `fragments`:
// the note on a box too short.  The fragment is named by its position in an
// exact list or tuple, found only now, so that pairing pays nothing for it
// (any other collection is not walked again: that would run its code).
[[gnu::noinline, gnu::cold]] void note_fragment_box(PyObject* fragments, PyObject* fragment,
                                                    PyObject* box, const char* category) {
    if (!PyErr_ExceptionMatches(PyExc_IndexError)) return;
    Ref exc = interp::take_exception();
    Py_ssize_t position = -1;
    if (PyList_CheckExact(fragments) || PyTuple_CheckExact(fragments)) {
        Py_ssize_t i = 0;
        interp::for_each_item(fragments, [&](PyObject* f) -> int {
            if (f == fragment) position = i;
            ++i;
            return position < 0;
        });
    }
    interp::restore_exception(std::move(exc));
    char whose[96];
    if (position >= 0)
        std::snprintf(whose, sizeof whose,
                      "pair_fragments: the box of fragments[%zd], %s fragment,", position,
                      category);
    else
        std::snprintf(whose, sizeof whose, "pair_fragments: the box of %s fragment", category);
    note_short_box(box, whose);
}

// `_center(fragment.box)` unpacked into two values, the global `_center`
// read first, as the call expression does.  `fragments` (pair_fragments'
// argument) and `category` ("an owner_code", "a serial") are for the note on
// a short box.
[[gnu::always_inline]] inline bool center_of(PyObject* module, PyObject* fragments,
                                             PyObject* fragment, Point& p,
                                             const char* category) {
    const State& st = State::of(module);
    Ref fn = interp::global(module, st.str__center.get());
    if (!fn) return false;
    Ref box = capi::steal(PyObject_GetAttr(fragment, st.str_box.get()));
    if (!box) return false;
    Ref x, y;
    if (fn.get() == st.center_fn.get()) {
        double nx, ny;
        if (native_center(box.get(), nx, ny)) {
            p.x = interp::Number::of(nx);
            p.y = interp::Number::of(ny);
            return true;
        }
        if (!generic_center(st, box.get(), x, y)) {
            note_fragment_box(fragments, fragment, box.get(), category);
            return false;
        }
    } else {
        Ref c = capi::steal(PyObject_CallOneArg(fn.get(), box.get()));
        if (!c) note_fragment_box(fragments, fragment, box.get(), category);
        if (!c || !interp::unpack(c.get(), x, y)) return false;
    }
    p.x = interp::Number::of(std::move(x));
    p.y = interp::Number::of(std::move(y));
    return true;
}

// ---- pair_fragments -------------------------------------------------------

// [f for f in fragments if f.category == label], appended to `out`.
// Flattened: the item loop and its callback compile as one loop, which the
// compiler would otherwise split at the callback.
[[gnu::flatten]] bool select(const State& st, PyObject* fragments, PyObject* label,
                             std::vector<Ref>& out) {
    return interp::for_each_item(fragments, [&](PyObject* f) -> int {
               Ref cat = capi::steal(PyObject_GetAttr(f, st.str_category.get()));
               const int eq = cat ? interp::equals(cat.get(), label) : -1;
               if (eq > 0) out.push_back(capi::borrow(f));
               return eq < 0 ? -1 : 1;
           }) == 0;
}

PyObject* pair_fragments(PyObject* module, PyObject* fragments) {
    const State& st = State::of(module);
    // Owner codes, then serials, in one buffer.
    std::vector<Ref> selected;
    if (PyList_CheckExact(fragments))
        selected.reserve(2 * static_cast<size_t>(PyList_GET_SIZE(fragments)));
    if (!select(st, fragments, st.str_owner_code.get(), selected)) return nullptr;
    const size_t nowners = selected.size();
    if (!select(st, fragments, st.str_serial.get(), selected)) return nullptr;
    const Ref* owners = selected.data();
    const Ref* serials = owners + nowners;
    const size_t nserials = selected.size() - nowners;
    Ref pairs = capi::steal(PyList_New(0));
    if (!pairs || nowners == 0 || nserials == 0) return pairs.release();

    char used_here[32] = {};
    std::vector<char> used_heap;
    char* used = used_here;
    if (nserials > sizeof used_here) {
        used_heap.assign(nserials, 0);
        used = used_heap.data();
    }
    // Owners times serials may run for seconds: other threads get their
    // turns and signals are answered meanwhile.  Everything held here is
    // owned, so nothing needs re-reading after a turn.
    interp::Yielding yielding;
    for (size_t k = 0; k < nowners; ++k) {
        if (!yielding.step(nserials)) return nullptr;
        PyObject* o = owners[k].get();
        Point oc;
        if (!center_of(module, fragments, o, oc, "an owner_code")) return nullptr;
        size_t best = nserials;
        interp::Number best_d = interp::Number::of(INFINITY);
        for (size_t i = 0; i < nserials; ++i) {
            if (used[i]) continue;
            // No cache: a serial's box is read and its centre computed for
            // every owner code that looks at it.
            Point sc;
            if (!center_of(module, fragments, serials[i].get(), sc, "a serial")) return nullptr;
            interp::Number d;
            const bool ok = oc.native() && sc.native() ? native_distance(oc, sc, d.d)
                                                       : generic_distance(st, oc, sc, d);
            if (!ok) return nullptr;
            const int nearer = d.native() && best_d.native() ? d.d < best_d.d : interp::less(d, best_d);
            if (nearer < 0) return nullptr;
            if (nearer) {
                best = i;
                best_d = std::move(d);
            }
        }
        if (best == nserials) continue;
        used[best] = 1;
        Ref pair = interp::tuple(o, serials[best]);
        if (!pair || PyList_Append(pairs.get(), pair.get()) < 0) return nullptr;
    }
    return pairs.release();
}

// ---- order_fragment -------------------------------------------------------

// box[2] - box[0] < box[3] - box[1]; -1 on error.
int is_vertical(const State& st, PyObject* box) {
    Coord b[4];
    if (load_box(box, b)) {
        const auto w = core::merge::sub(b[2], b[0]);
        const auto h = core::merge::sub(b[3], b[1]);
        if (w && h)
            if (const auto lt = core::merge::less(*w, *h)) return *lt;
    }
    Ref size[2];
    for (int axis = 0; axis < 2; ++axis) {
        Ref hi = item(st, box, axis + 2);
        Ref lo = hi ? item(st, box, axis) : Ref();
        size[axis] = lo ? capi::steal(PyNumber_Subtract(hi.get(), lo.get())) : Ref();
        if (!size[axis]) return -1;
    }
    Ref r = capi::steal(PyObject_RichCompare(size[0].get(), size[1].get(), Py_LT));
    return r ? PyObject_IsTrue(r.get()) : -1;
}

// a < b for two sort keys, as the sort compares them; -1 on error.
int key_less(PyObject* a, PyObject* b) {
    Coord x, y;
    if (load_coord(a, x) && load_coord(b, y))
        if (const auto lt = core::merge::less(x, y)) return *lt;
    Ref r = capi::steal(PyObject_RichCompare(a, b, Py_LT));
    return r ? PyObject_IsTrue(r.get()) : -1;
}

PyObject* order_fragment(PyObject* module, PyObject* owner, PyObject* serial) {
    const State& st = State::of(module);
    Ref box = capi::steal(PyObject_GetAttr(owner, st.str_box.get()));
    if (!box) return nullptr;
    const int vertical = is_vertical(st, box.get());
    if (vertical < 0) {
        note_short_box(box.get(), "order_fragment: the box of owner");
        return nullptr;
    }
    box.reset();
    // The sort key of each argument, in argument order: the top y for
    // vertical text, the left x otherwise.
    Ref keys[2];
    PyObject* fragments[] = {owner, serial};
    static const char* const whose[] = {"order_fragment: the box of owner",
                                        "order_fragment: the box of serial"};
    for (int k = 0; k < 2; ++k) {
        Ref b = capi::steal(PyObject_GetAttr(fragments[k], st.str_box.get()));
        if (!b) return nullptr;
        keys[k] = item(st, b.get(), vertical ? 1 : 0);
        if (!keys[k]) {
            note_short_box(b.get(), whose[k]);
            return nullptr;
        }
    }
    // A stable sort of two moves serial ahead only when its key is strictly
    // less.
    const int swap = key_less(keys[1].get(), keys[0].get());
    if (swap < 0) return nullptr;
    return (swap ? interp::tuple(serial, owner) : interp::tuple(owner, serial)).release();
}

// ---- module ---------------------------------------------------------------

constexpr capi::Param merge_params[] = {{"owner", "str"}, {"serial", "str"}};
constexpr capi::Param pair_params[] = {{"fragments", "list"}};
constexpr capi::Param center_params[] = {{"box"}};
constexpr capi::Param order_params[] = {{"owner"}, {"serial"}};

constexpr capi::FunctionSpec functions[] = {
    {.name = "merge_owner_serial", .params = merge_params, .impl = capi::impl<merge_owner_serial>,
     .returns = "MergeResult",
     .doc = R"doc(Join an owner code and a serial, then validate against ISO 6346.

Both parts are normalised first (iso6346.normalize); their lengths then
choose the rule:

1. A 4-character owner code and a 7-character serial: take the
   11-character join if it is a valid number, or the number that
   iso6346.repair makes of it (how 'joined').
2. A 4-character owner code and a 6-character serial: compute the check
   digit and append it (how 'computed_check_digit').
3. Otherwise, or when the join stays invalid or no check digit can be
   computed: fail (how 'failed', ok False) and do not merge.  The image
   goes to human review rather than receiving an invented number.

>>> merge_owner_serial('TEMU', '3108252')
MergeResult(number='TEMU3108252', ok=True, how='joined', owner='TEMU', serial='3108252')
>>> merge_owner_serial('TEMU', '310825')
MergeResult(number='TEMU3108252', ok=True, how='computed_check_digit', owner='TEMU', serial='310825')
>>> merge_owner_serial('TEMU', '9999999')
MergeResult(number='TEMU9999999', ok=False, how='failed', owner='TEMU', serial='9999999')
)doc"},
    {.name = "pair_fragments", .params = pair_params, .impl = capi::impl<pair_fragments>,
     .returns = "list[tuple]",
     .doc = R"doc(Pair up owner_code and serial fragments within one image.

Each owner-code fragment, in input order, takes the nearest serial
fragment (squared distance between box centres) that no earlier owner
code has taken; of serials at equal distance the earlier one wins.
Returns a list of (owner_code, serial) pairs in owner-code order;
fragments left without a partner, and those of other categories, are
not included.)doc"},
    {.name = "_center", .params = center_params, .impl = capi::impl<center>, .returns = "tuple[float, float]"},
    {.name = "order_fragment", .params = order_params, .impl = capi::impl<order_fragment>, .returns = "tuple",
     .doc = R"doc(Return (first, second) in reading order.

Top to bottom when the first argument's box is taller than wide, left
to right otherwise, whatever the fragments' categories; on equal
positions the arguments keep their order.)doc"},
};

int exec(PyObject* module, State& st) {
    Ref dataclass = capi::import_name(module, "dataclasses", "dataclass");
    if (!dataclass || !capi::import_relative(module, "iso6346")) return -1;
    Ref* small[] = {&st.i0, &st.i1, &st.i2, &st.i3};
    for (long i = 0; i < 4; ++i)
        if (!(*small[i] = capi::steal(PyLong_FromLong(i)))) return -1;
    st.center_fn = interp::global(module, st.str__center.get());
    return st.center_fn &&
                   capi::add_object(module, "MergeResult",
                                    st.record.make(module, "MergeResult", record_fields,
                                                   dataclass.get()))
               ? 0
               : -1;
}

constexpr capi::ModuleSpec<State> spec{
    .doc = R"doc(Reassembling numbers that are painted as two separate blocks.

Some containers carry the 4-character owner code and the 7-character
serial apart, for instance on two stacked lines, so the detector reports
an 'owner_code' fragment and a 'serial' fragment instead of one whole
number.  In our measurements 60 of 696 test images (8.6%) held no whole
container number: without merging, no number at all could be read from
them.  pair_fragments finds the fragments of one image that belong
together, order_fragment puts two of them in reading order, and
merge_owner_serial joins the texts into a number checked against
ISO 6346.

Refusing to merge matters as much as merging.  When the check digit does
not validate, leaving the fragments alone and sending the image to human
review beats inventing a plausible-looking number, so merge_owner_serial
never guesses: its result holds a number that the ISO 6346 rules accept
(or produced themselves), or its ok is False.)doc",
    .functions = functions, .interned = interned, .exec = exec};

}  // namespace
}  // namespace velkor::merge

CAPI_MODULE(velkor, merge, velkor::merge::spec)
