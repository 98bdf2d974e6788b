// velkor.fusion: multi-view fusion of one container's camera views.
#include "capi/capi.hpp"
#include "core/edit_distance.hpp"

namespace {

using capi::Ref;

struct State {
    Ref function_type;
    // Names read from the module's globals at every call.
    Ref iso6346;
    // iso6346 attributes
    Ref is_valid, is_valid_size_type, is_valid_owner_code, RE_SERIAL, fullmatch;
    Ref is_registered;
    // category texts
    Ref container_no, iso_type, owner_code, serial;
    Ref first_four;  // slice(None, 4)

    int visit(auto&& f) {
        return capi::visit_refs(f, function_type, iso6346, is_valid, is_valid_size_type,
                                is_valid_owner_code, RE_SERIAL, fullmatch, is_registered,
                                container_no, iso_type, owner_code, serial, first_four);
    }
};

State& state(PyObject* module) { return capi::state_of<State>(module); }

// `obj == text` as the interpreter evaluates it, with the exact-str case done
// in place.  -1 on error.
int equals(PyObject* obj, PyObject* text) {
    if (PyUnicode_CheckExact(obj)) return PyUnicode_Compare(obj, text) == 0;
    Ref r = capi::steal(PyObject_RichCompare(obj, text, Py_EQ));
    return r ? PyObject_IsTrue(r.get()) : -1;
}

Ref call_iso(PyObject* module, PyObject* attr, PyObject* const* args, size_t nargs) {
    State& st = state(module);
    Ref iso = capi::global(module, st.iso6346.get());
    if (!iso) return {};
    Ref fn = capi::steal(PyObject_GetAttr(iso.get(), attr));
    if (!fn) return {};
    return capi::steal(PyObject_Vectorcall(fn.get(), args, nargs, nullptr));
}

PyObject* spec_ok(PyObject* module, PyObject* const* args) {
    PyObject* category = args[0];
    PyObject* text = args[1];
    PyObject* registry = args[2];
    State& st = state(module);

    int eq = equals(category, st.container_no.get());
    if (eq < 0) return nullptr;
    if (eq) {
        Ref valid = call_iso(module, st.is_valid.get(), &text, 1);
        if (!valid) return nullptr;
        int ok = PyObject_IsTrue(valid.get());
        if (ok <= 0) return ok < 0 ? nullptr : Py_NewRef(Py_False);
        int has_registry = PyObject_IsTrue(registry);
        if (has_registry < 0) return nullptr;
        if (!has_registry) Py_RETURN_TRUE;
        Ref prefix = capi::steal(PyObject_GetItem(text, st.first_four.get()));
        if (!prefix) return nullptr;
        return PyObject_CallMethodOneArg(registry, st.is_registered.get(), prefix.get());
    }
    if ((eq = equals(category, st.iso_type.get())) != 0) {
        if (eq < 0) return nullptr;
        return call_iso(module, st.is_valid_size_type.get(), &text, 1).release();
    }
    if ((eq = equals(category, st.owner_code.get())) != 0) {
        if (eq < 0) return nullptr;
        PyObject* call_args[] = {text, registry};
        return call_iso(module, st.is_valid_owner_code.get(), call_args, 2).release();
    }
    if ((eq = equals(category, st.serial.get())) != 0) {
        if (eq < 0) return nullptr;
        Ref iso = capi::global(module, st.iso6346.get());
        if (!iso) return nullptr;
        Ref pattern = capi::steal(PyObject_GetAttr(iso.get(), st.RE_SERIAL.get()));
        if (!pattern) return nullptr;
        Ref match = capi::steal(PyObject_CallMethodOneArg(pattern.get(), st.fullmatch.get(), text));
        if (!match) return nullptr;
        int ok = PyObject_IsTrue(match.get());
        return ok < 0 ? nullptr : PyBool_FromLong(ok);
    }
    int nonempty = PyObject_IsTrue(text);
    return nonempty < 0 ? nullptr : PyBool_FromLong(nonempty);
}

// The two-row table over arbitrary objects, compared with the interpreter's
// `==`/`!=`: for anything that is not a pair of plain strs.
PyObject* edit_distance_generic(PyObject* a, PyObject* b) {
    Ref same = capi::steal(PyObject_RichCompare(a, b, Py_EQ));
    if (!same) return nullptr;
    int eq = PyObject_IsTrue(same.get());
    if (eq < 0) return nullptr;
    if (eq) return PyLong_FromLong(0);
    const Py_ssize_t lb = PyObject_Length(b);
    if (lb < 0) return nullptr;
    std::vector<Py_ssize_t> prev(static_cast<size_t>(lb) + 1), cur;
    for (Py_ssize_t j = 0; j <= lb; ++j) prev[static_cast<size_t>(j)] = j;
    Ref it_a = capi::steal(PyObject_GetIter(a));
    if (!it_a) return nullptr;
    Py_ssize_t i = 0;
    while (Ref ca = capi::steal(PyIter_Next(it_a.get()))) {
        ++i;
        cur.assign(1, i);
        Ref it_b = capi::steal(PyObject_GetIter(b));
        if (!it_b) return nullptr;
        size_t j = 0;
        while (Ref cb = capi::steal(PyIter_Next(it_b.get()))) {
            ++j;
            if (j >= prev.size()) {
                // b yielded more items than its length said.
                PyErr_SetString(PyExc_IndexError, "list index out of range");
                return nullptr;
            }
            Ref ne = capi::steal(PyObject_RichCompare(ca.get(), cb.get(), Py_NE));
            if (!ne) return nullptr;
            int differ = PyObject_IsTrue(ne.get());
            if (differ < 0) return nullptr;
            cur.push_back(std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + differ}));
        }
        if (PyErr_Occurred()) return nullptr;
        if (cur.size() != prev.size()) {
            PyErr_SetString(PyExc_IndexError, "list index out of range");
            return nullptr;
        }
        prev.swap(cur);
    }
    if (PyErr_Occurred()) return nullptr;
    return PyLong_FromSsize_t(prev.back());
}

PyObject* edit_distance(PyObject*, PyObject* const* args) {
    PyObject* a = args[0];
    PyObject* b = args[1];
    if (!PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) return edit_distance_generic(a, b);
    const size_t d = capi::with_code_points(a, b, [](auto pa, size_t na, auto pb, size_t nb) {
        return core::levenshtein(pa, na, pb, nb);
    });
    return PyLong_FromSize_t(d);
}

constexpr capi::Param spec_ok_params[] = {{"category", "str"}, {"text", "str"}, {"registry"}};
constexpr capi::Param edit_distance_params[] = {{"a", "str"}, {"b", "str"}};

constexpr capi::FunctionSpec spec_ok_spec{
    .name = "_spec_ok",
    .params = spec_ok_params,
    .impl = spec_ok,
    .returns = "bool",
    .doc = "Whether text conforms to the rules of its field category.\n\n"
           "container_no: iso6346.is_valid, then registry.is_registered(text[:4])\n"
           "when a truthy registry is given; iso_type: iso6346.is_valid_size_type;\n"
           "owner_code: iso6346.is_valid_owner_code(text, registry); serial: a full\n"
           "match of iso6346.RE_SERIAL; any other category: text is non-empty.",
};
constexpr capi::FunctionSpec edit_distance_spec{
    .name = "edit_distance",
    .params = edit_distance_params,
    .impl = edit_distance,
    .returns = "int",
    .doc = "Levenshtein distance between a and b (unit costs, no transpositions).",
};

int exec(PyObject* module, State& st) {
    if (!capi::import_module(module, "collections") || !capi::import_module(module, "math"))
        return -1;
    if (!capi::import_relative(module, "iso6346")) return -1;

    st.iso6346 = capi::intern("iso6346");
    st.is_valid = capi::intern("is_valid");
    st.is_valid_size_type = capi::intern("is_valid_size_type");
    st.is_valid_owner_code = capi::intern("is_valid_owner_code");
    st.RE_SERIAL = capi::intern("RE_SERIAL");
    st.fullmatch = capi::intern("fullmatch");
    st.is_registered = capi::intern("is_registered");
    st.container_no = capi::intern("container_no");
    st.iso_type = capi::intern("iso_type");
    st.owner_code = capi::intern("owner_code");
    st.serial = capi::intern("serial");
    st.first_four = capi::steal(PySlice_New(Py_None, Ref::steal(PyLong_FromLong(4)).get(), Py_None));
    if (!st.iso6346 || !st.is_valid || !st.is_valid_size_type || !st.is_valid_owner_code ||
        !st.RE_SERIAL || !st.fullmatch || !st.is_registered || !st.container_no ||
        !st.iso_type || !st.owner_code || !st.serial || !st.first_four)
        return -1;

    PyObject* type = st.function_type.get();
    Ref no_registry = capi::steal(PyTuple_Pack(1, Py_None));
    if (!no_registry) return -1;
    if (!capi::add_function(module, type, spec_ok_spec, no_registry.get())) return -1;
    if (!capi::add_function(module, type, edit_distance_spec)) return -1;
    return 0;
}

}  // namespace

VELKOR_MODULE(fusion, State, exec,
              "Multi-view fusion.\n"
              "\n"
              "Gate capture photographs one container with five cameras at once (AH, AS,\n"
              "LB, LF, RF).  Characters smeared by shade or backlight in one view are\n"
              "often crisp in another, so fusing the views' beam-search candidates beats\n"
              "any single view.  Fusion has two stages:\n"
              "\n"
              "1. Candidate log-probability summing: every view contributes its\n"
              "   candidates, scored relative to its own first choice, and the scores of\n"
              "   identical texts add up; a text loses 3.0 for every view that never\n"
              "   listed it.  A text that no view ranked first, but every view ranked\n"
              "   second, can win.  The best-ranked text that conforms to its field's\n"
              "   rules is the answer.\n"
              "2. Positional voting, only when stage 1 found nothing conforming: among\n"
              "   the views whose first choices share the most common length, each\n"
              "   position gets a confidence-weighted vote.\n"
              "\n"
              "Before fusing, a consensus gate checks that the views read the same\n"
              "object: a group that holds two containers would otherwise fuse into a\n"
              "confident wrong answer.  The threshold scales with the text's length.")
