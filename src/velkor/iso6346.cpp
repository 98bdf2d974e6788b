// velkor.iso6346: the ISO 6346 container-number rules.
//
// Verdict functions (is_valid, is_valid_size_type, is_valid_owner_code) answer
// True or False for any input; the functions that produce text or numbers
// (normalize, repair, compute_check_digit) raise TypeError for a non-str and
// compute_check_digit raises ValueError when no digit can be computed, which
// is what the merge step relies on to refuse.
#include "capi/capi.hpp"
#include "core/iso6346.hpp"

#include <array>
#include <string>
#include <vector>

namespace {

namespace iso = core::iso6346;
using capi::Ref;

struct State {
    Ref function_type;
    Ref is_registered;  // interned method name
    int visit(auto&& f) { return capi::visit_refs(f, function_type, is_registered); }
};

bool require_str(PyObject* o, const char* fn) {
    if (PyUnicode_Check(o)) return true;
    PyErr_Format(PyExc_TypeError, "%s() argument must be str, not %s", fn, capi::type_name(o));
    return false;
}

// Separators and blanks that painted and printed numbers carry ("TEMU 310825-2",
// "TEMU/310825.2") are dropped; ASCII letters are upper-cased.
bool is_separator(Py_UCS4 c) { return c == '-' || c == '.' || c == '/' || Py_UNICODE_ISSPACE(c); }

PyObject* normalize(PyObject*, PyObject* const* args) {
    PyObject* text = args[0];
    if (!require_str(text, "normalize")) return nullptr;
    return capi::with_code_points(text, [&](auto p, size_t n) -> PyObject* {
        Py_ssize_t out = 0;
        Py_UCS4 maxchar = 0;
        for (size_t i = 0; i < n; ++i) {
            Py_UCS4 c = p[i];
            if (is_separator(c)) continue;
            if (c >= 'a' && c <= 'z') c -= 32;
            if (c > maxchar) maxchar = c;
            ++out;
        }
        return capi::build_str(out, maxchar, [&](auto* d) {
            for (size_t i = 0; i < n; ++i) {
                Py_UCS4 c = p[i];
                if (is_separator(c)) continue;
                if (c >= 'a' && c <= 'z') c -= 32;
                *d++ = static_cast<std::remove_reference_t<decltype(*d)>>(c);
            }
        }).release();
    });
}

PyObject* is_valid(PyObject*, PyObject* const* args) {
    PyObject* text = args[0];
    if (!PyUnicode_Check(text)) Py_RETURN_FALSE;
    bool ok = capi::with_code_points(text, [](auto p, size_t n) { return iso::is_valid(p, n); });
    return PyBool_FromLong(ok);
}

PyObject* compute_check_digit(PyObject*, PyObject* const* args) {
    PyObject* text = args[0];
    if (!require_str(text, "compute_check_digit")) return nullptr;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (n != 10) {
        PyErr_Format(PyExc_ValueError,
                     "expected an owner code and a 6-digit serial (10 characters), got %zd", n);
        return nullptr;
    }
    int digit = -1;
    capi::with_code_points(text, [&](auto p, size_t) {
        if (iso::is_check_digit_input(p)) digit = iso::check_digit(p);
    });
    if (digit < 0) {
        PyErr_Format(PyExc_ValueError, "not an owner code followed by a 6-digit serial: %R",
                     text);
        return nullptr;
    }
    return PyLong_FromLong(digit);
}

PyObject* is_valid_size_type(PyObject*, PyObject* const* args) {
    PyObject* text = args[0];
    if (!PyUnicode_Check(text)) Py_RETURN_FALSE;
    bool ok = capi::with_code_points(text,
                                     [](auto p, size_t n) { return iso::is_valid_size_type(p, n); });
    return PyBool_FromLong(ok);
}

PyObject* is_valid_owner_code(PyObject* module, PyObject* const* args) {
    PyObject* text = args[0];
    PyObject* registry = args[1];
    if (!PyUnicode_Check(text)) Py_RETURN_FALSE;
    bool ok = capi::with_code_points(text,
                                     [](auto p, size_t n) { return iso::is_valid_owner_code(p, n); });
    if (!ok) Py_RETURN_FALSE;
    int truthy = PyObject_IsTrue(registry);
    if (truthy < 0) return nullptr;
    if (!truthy) Py_RETURN_TRUE;
    State& st = capi::state_of<State>(module);
    Ref answer = capi::steal(PyObject_CallMethodOneArg(registry, st.is_registered.get(), text));
    if (!answer) return nullptr;
    int yes = PyObject_IsTrue(answer.get());
    if (yes < 0) return nullptr;
    return PyBool_FromLong(yes);
}

// Look-alikes of a letter/digit confusion, by the block the character sits in.
// A digit in the owner code can only have been one of these letters, and a
// letter in the serial one of these digits.
const char* letters_for_digit(Py_UCS4 c) {
    switch (c) {
        case '0': return "ODQ";
        case '1': return "I";
        case '2': return "Z";
        case '4': return "A";
        case '5': return "S";
        case '6': return "G";
        case '7': return "T";
        case '8': return "B";
        default: return "";
    }
}

char digit_for_letter(Py_UCS4 c) {
    switch (c) {
        case 'O': case 'D': case 'Q': return '0';
        case 'I': case 'L': return '1';
        case 'Z': return '2';
        case 'A': return '4';
        case 'S': return '5';
        case 'G': return '6';
        case 'T': return '7';
        case 'B': return '8';
        default: return 0;
    }
}

// More wrong-block characters than this is not a misread number but a
// different text; guessing there would be inventing.
constexpr int kMaxRepairs = 2;

PyObject* repair_result(PyObject* fixed, const char* why) {
    return Py_BuildValue("(Os)", fixed ? fixed : Py_None, why);
}

PyObject* repair(PyObject*, PyObject* const* args) {
    PyObject* text = args[0];
    if (!require_str(text, "repair")) return nullptr;
    if (PyUnicode_GET_LENGTH(text) != 11) return repair_result(nullptr, "not 11 characters");
    if (!PyUnicode_IS_ASCII(text)) return repair_result(nullptr, "not ASCII");
    const char* s = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text));
    if (iso::is_valid(s, 11)) return repair_result(text, "already valid");

    // Each position that holds a character of the wrong block, with the
    // characters it may have been.
    struct Choice {
        int pos;
        std::string options;
    };
    std::vector<Choice> choices;
    for (int i = 0; i < 11; ++i) {
        const Py_UCS4 c = static_cast<unsigned char>(s[i]);
        const bool want_letter = i < 4;
        if (want_letter ? iso::is_upper(c) : iso::is_digit(c)) continue;
        std::string options;
        if (want_letter) {
            for (const char* l = letters_for_digit(c); *l; ++l)
                if (i < 3 || iso::is_category(static_cast<Py_UCS4>(*l))) options += *l;
        } else if (char d = digit_for_letter(c)) {
            options += d;
        }
        if (options.empty()) return repair_result(nullptr, "a character has no look-alike to repair");
        choices.push_back({i, options});
    }
    if (choices.empty()) return repair_result(nullptr, "check digit does not match");
    if (static_cast<int>(choices.size()) > kMaxRepairs)
        return repair_result(nullptr, "too many characters to repair");

    std::array<char, 11> buf;
    std::array<char, 11> found{};
    int valid = 0;
    // Enumerate every combination of look-alikes (at most a few).
    std::vector<size_t> idx(choices.size(), 0);
    while (true) {
        for (int i = 0; i < 11; ++i) buf[i] = s[i];
        for (size_t k = 0; k < choices.size(); ++k)
            buf[choices[k].pos] = choices[k].options[idx[k]];
        if (iso::is_valid(buf.data(), 11)) {
            ++valid;
            found = buf;
        }
        size_t k = 0;
        while (k < idx.size() && ++idx[k] == choices[k].options.size()) idx[k++] = 0;
        if (k == idx.size()) break;
    }
    if (valid == 0) return repair_result(nullptr, "no look-alike repair gives a valid check digit");
    if (valid > 1) return repair_result(nullptr, "ambiguous: several repairs are valid");
    Ref fixed = capi::steal(PyUnicode_FromStringAndSize(found.data(), 11));
    if (!fixed) return nullptr;
    return repair_result(fixed.get(), "repaired look-alike characters");
}

constexpr capi::Param text_param[] = {{"text", "str"}};
constexpr capi::Param owner_code_params[] = {{"text", "str"}, {"registry"}};

constexpr capi::FunctionSpec normalize_spec{
    .name = "normalize",
    .params = text_param,
    .impl = normalize,
    .returns = "str",
    .doc = "Upper-case a container number or part of one and drop blanks and the\n"
           "separators '-', '.' and '/'.",
};
constexpr capi::FunctionSpec is_valid_spec{
    .name = "is_valid",
    .params = text_param,
    .impl = is_valid,
    .returns = "bool",
    .doc = "True for an 11-character container number whose check digit is correct.",
};
constexpr capi::FunctionSpec repair_spec{
    .name = "repair",
    .params = text_param,
    .impl = repair,
    .returns = "tuple[str | None, str]",
    .doc = "Undo letter/digit look-alikes (O/0, I/1, S/5, B/8, ...) in the wrong block.\n\n"
           "Returns (number, why).  number is the repaired number only when exactly\n"
           "one such repair makes the check digit validate; otherwise it is None.\n"
           "Nothing else is ever changed: a wrong check digit is not 'fixed'.",
};
constexpr capi::FunctionSpec compute_check_digit_spec{
    .name = "compute_check_digit",
    .params = text_param,
    .impl = compute_check_digit,
    .returns = "int",
    .doc = "Check digit of an owner code followed by a 6-digit serial (10 characters).\n\n"
           "Raises ValueError when the text is not of that form.",
};
constexpr capi::FunctionSpec is_valid_size_type_spec{
    .name = "is_valid_size_type",
    .params = text_param,
    .impl = is_valid_size_type,
    .returns = "bool",
    .doc = "True for a 4-character size-type code such as '22G1' or '45R1'.",
};
constexpr capi::FunctionSpec is_valid_owner_code_spec{
    .name = "is_valid_owner_code",
    .params = owner_code_params,
    .impl = is_valid_owner_code,
    .returns = "bool",
    .doc = "True for three letters and a category letter (U, J or Z); with a truthy\n"
           "registry, also registry.is_registered(text).",
};

int exec(PyObject* module, State& st) {
    st.is_registered = capi::intern("is_registered");
    if (!st.is_registered) return -1;
    PyObject* type = st.function_type.get();
    Ref registry_default = capi::steal(PyTuple_Pack(1, Py_None));
    if (!registry_default) return -1;
    for (const capi::FunctionSpec* spec : {&normalize_spec, &is_valid_spec, &repair_spec,
                                           &compute_check_digit_spec, &is_valid_size_type_spec}) {
        if (!capi::add_function(module, type, *spec)) return -1;
    }
    if (!capi::add_function(module, type, is_valid_owner_code_spec, registry_default.get()))
        return -1;
    Ref re = capi::steal(PyImport_ImportModule("re"));
    if (!re) return -1;
    Ref pattern = capi::steal(PyObject_CallMethod(re.get(), "compile", "s", "[0-9]{6,7}"));
    return capi::add_object(module, "RE_SERIAL", pattern) ? 0 : -1;
}

}  // namespace

VELKOR_MODULE(iso6346, State, exec,
              "ISO 6346 container-number rules: normalisation, validity, check digit,\n"
              "look-alike repair, size-type and owner codes.")
