// velkor.iso6346: the ISO 6346 container-number rules.
//
// Verdict functions (is_valid, is_valid_size_type, is_valid_owner_code) answer
// True or False for any input; the functions that produce text or numbers
// (normalize, repair, compute_check_digit) raise TypeError for a non-str and
// compute_check_digit raises ValueError when no digit can be computed, which
// is what the merge step relies on to refuse.
#include "capi/capi.hpp"
#include "interp/interp.hpp"
#include "core/iso6346.hpp"
#include "core/text.hpp"


namespace {

namespace iso = core::iso6346;
using capi::Ref;

// Per-module storage for the method name that is_valid_owner_code looks up on a registry. The
// `interned` table below ties the member to its text, so a call reuses one str instead of building
// it again.
struct State : capi::ModuleState<State> {
    Ref is_registered;  // method name
};

// Separators and blanks that painted and printed numbers carry ("TEMU 310825-2",
// "TEMU/310825.2") are dropped; ASCII letters are upper-cased.
bool is_separator(Py_UCS4 c) {
    return c == '-' || c == '.' || c == '/' || core::text::is_space(c);
}

PyObject* normalize(PyObject*, capi::Str text) {
    // Two passes over the same code points: the first counts what is kept and finds the largest
    // character, the second writes into a str made to that size. Both must skip and upper-case
    // alike, or the count would no longer match what is written. "temu 310825-2" has 13
    // characters, of which 2 are dropped, so out is 11 and maxchar is 'U'.
    return interp::with_code_points(text.str, [&](auto p, size_t n) -> PyObject* {
        Py_ssize_t out = 0;
        Py_UCS4 maxchar = 0;
        for (size_t i = 0; i < n; ++i) {
            Py_UCS4 c = p[i];
            if (is_separator(c)) continue;
            // Only ASCII letters change ('a' is 97, 97 - 32 = 65 is 'A'); other letters pass
            // through as they are. The change comes before the maxchar test so that the maximum
            // describes the characters actually written.
            if (c >= 'a' && c <= 'z') c -= 32;
            if (c > maxchar) maxchar = c;
            ++out;
        }
        return interp::build_str(out, maxchar, [&](auto* d) {
            for (size_t i = 0; i < n; ++i) {
                Py_UCS4 c = p[i];
                if (is_separator(c)) continue;
                if (c >= 'a' && c <= 'z') c -= 32;
                *d++ = static_cast<std::remove_reference_t<decltype(*d)>>(c);
            }
        }).release();
    });
}

PyObject* is_valid(PyObject*, PyObject* text) {
    // A str subclass passes this test too; anything else is answered False with no exception set.
    if (!PyUnicode_Check(text)) Py_RETURN_FALSE;
    bool ok = interp::with_code_points(text, [](auto p, size_t n) { return iso::is_valid(p, n); });
    return PyBool_FromLong(ok);
}

PyObject* compute_check_digit(PyObject*, capi::Str text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.str);
    // The length is settled first because is_check_digit_input and check_digit receive only the
    // pointer and cannot tell where the text ends. Nothing is normalised here: "TEMU 310825" has
    // 11 characters and is refused.
    if (n != 10) {
        PyErr_Format(PyExc_ValueError,
                     "expected an owner code and a 6-digit serial (10 characters), got %zd", n);
        return nullptr;
    }
    // Stays -1 when the ten characters do not have the required form, which the test after the
    // lambda turns into ValueError. merge_with_check_digit catches just that type and reports a
    // failed merge; other errors pass through it.
    int digit = -1;
    interp::with_code_points(text.str, [&](auto p, size_t) {
        if (iso::is_check_digit_input(p)) digit = iso::check_digit(p);
    });
    if (digit < 0) {
        PyErr_Format(PyExc_ValueError, "not an owner code followed by a 6-digit serial: %R",
                     text.str);
        return nullptr;
    }
    return PyLong_FromLong(digit);
}

PyObject* is_valid_size_type(PyObject*, PyObject* text) {
    if (!PyUnicode_Check(text)) Py_RETURN_FALSE;
    bool ok = interp::with_code_points(text,
                                     [](auto p, size_t n) { return iso::is_valid_size_type(p, n); });
    return PyBool_FromLong(ok);
}

PyObject* is_valid_owner_code(PyObject* module, PyObject* text, PyObject* registry) {
    if (!PyUnicode_Check(text)) Py_RETURN_FALSE;
    bool ok = interp::with_code_points(text,
                                     [](auto p, size_t n) { return iso::is_valid_owner_code(p, n); });
    // The form is checked before the registry is touched, so malformed text never runs the
    // registry's code.
    if (!ok) Py_RETURN_FALSE;
    // Truth, not a comparison with None, decides whether to ask: an empty dict or list counts as
    // no registry, and the form alone then gives True.
    int truthy = PyObject_IsTrue(registry);
    if (truthy < 0) return nullptr;
    if (!truthy) Py_RETURN_TRUE;
    State& st = State::of(module);
    Ref answer = capi::steal(PyObject_CallMethodOneArg(registry, st.is_registered.get(), text));
    if (!answer) return nullptr;
    // is_registered may return any object; its truth value becomes the bool, and an error raised
    // while finding it is passed on.
    int yes = PyObject_IsTrue(answer.get());
    if (yes < 0) return nullptr;
    return PyBool_FromLong(yes);
}

// Builds the (number, why) pair, with None for a null `fixed`. `fixed` stays the caller's
// reference. On failure the Ref is empty, so the callers' release() hands back null with the error
// set.
Ref repair_result(PyObject* fixed, const char* why) {
    Ref reason = capi::steal(PyUnicode_FromString(why));
    return reason ? interp::tuple(fixed ? fixed : Py_None, reason) : Ref();
}

PyObject* repair(PyObject*, capi::Str text) {
    if (PyUnicode_GET_LENGTH(text.str) != 11) return repair_result(nullptr, "not 11 characters").release();
    // Must come before the read below: an ASCII str stores one byte per character, so with the
    // length test `s` is known to point at exactly 11 chars, which iso::repair relies on as it
    // takes no length.
    if (!PyUnicode_IS_ASCII(text.str)) return repair_result(nullptr, "not ASCII").release();
    const char* s = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text.str));
    // A number that already validates is returned as the same object, before any look-alike
    // substitution is tried.
    if (iso::is_valid(s, 11)) return repair_result(text.str, "already valid").release();
    const iso::Repair r = iso::repair(s);
    if (!r.repaired) return repair_result(nullptr, r.why).release();
    // The length is given explicitly, so r.number needs no terminating zero.
    Ref fixed = capi::steal(PyUnicode_FromStringAndSize(r.number.data(), 11));
    return fixed ? repair_result(fixed.get(), r.why).release() : nullptr;
}

constexpr capi::Param text_param[] = {{"text", "str"}};
constexpr capi::Param owner_code_params[] = {{"text", "str"}, {"registry", nullptr, capi::None}};

constexpr capi::FunctionSpec functions[] = {
    {.name = "normalize", .params = text_param, .impl = capi::impl<normalize>, .returns = "str",
     .doc = "Upper-case a container number or part of one and drop blanks and the\n"
            "separators '-', '.' and '/'."},
    {.name = "is_valid", .params = text_param, .impl = capi::impl<is_valid>, .returns = "bool",
     .doc = "True for an 11-character container number whose check digit is correct."},
    {.name = "repair", .params = text_param, .impl = capi::impl<repair>, .returns = "tuple[str | None, str]",
     .doc = R"doc(Undo letter/digit look-alikes (O/0, I/1, S/5, B/8, ...) in the wrong block.

Returns (number, why).  number is the repaired number only when exactly
one such repair makes the check digit validate; otherwise it is None.
Nothing else is ever changed: a wrong check digit is not 'fixed'.)doc"},
    {.name = "compute_check_digit", .params = text_param, .impl = capi::impl<compute_check_digit>,
     .returns = "int",
     .doc = "Check digit of an owner code followed by a 6-digit serial (10 characters).\n\n"
            "Raises ValueError when the text is not of that form."},
    {.name = "is_valid_size_type", .params = text_param, .impl = capi::impl<is_valid_size_type>,
     .returns = "bool",
     .doc = "True for a 4-character size-type code such as '22G1' or '45R1'."},
    {.name = "is_valid_owner_code", .params = owner_code_params, .impl = capi::impl<is_valid_owner_code>,
     .returns = "bool",
     .doc = "True for three letters and a category letter (U, J or Z); with a truthy\n"
            "registry, also registry.is_registered(text)."},
};

constexpr capi::Interned<State> interned[] = {{&State::is_registered, "is_registered"}};

// Runs when the module is set up and publishes the compiled serial pattern as RE_SERIAL for Python
// callers; the functions above do not read it. Returning -1 makes the import fail with the pending
// error.
int exec(PyObject* module, State&) {
    Ref re = capi::steal(PyImport_ImportModule("re"));
    if (!re) return -1;
    Ref pattern = capi::steal(PyObject_CallMethod(re.get(), "compile", "s", iso::kSerialPattern));
    return capi::add_object(module, "RE_SERIAL", pattern) ? 0 : -1;
}

constexpr capi::ModuleSpec<State> spec{
    .doc = "ISO 6346 container-number rules: normalisation, validity, check digit,\n"
           "look-alike repair, size-type and owner codes.",
    .functions = functions, .interned = interned, .exec = exec};

}  // namespace

CAPI_MODULE(velkor, iso6346, spec)
