// velkor.exif: where a photograph was taken, from its EXIF GPS block.
#include "capi/capi.hpp"
#include "interp/interp.hpp"
#include "core/gps.hpp"

#include <iterator>
#include <utility>

namespace velkor::exif {
namespace {

using capi::Ref;

// EXIF tag numbers of the GPS directory.
constexpr long kGpsIfd = 0x8825;
constexpr long kLatRef = 1;
constexpr long kLat = 2;
constexpr long kLonRef = 3;
constexpr long kLon = 4;
constexpr long kAltRef = 5;
constexpr long kAlt = 6;
constexpr long kError = 31;

// Interned strs are spelt str_ and what they hold; tag_ the tag numbers.
struct State : capi::ModuleState<State> {
    // method names
    Ref str_getexif, str_get_ifd, str_get, str_upper;
    // default references, the letters they are compared with
    Ref str_N, str_E, str_S, str_W;
    // result keys
    Ref str_lat, str_lon, str_alt, str_accuracy_m;
    // tag numbers as the mappings are asked for them (also the module's
    // GPS_IFD, _LAT_REF, ...)
    Ref tag_gps_ifd, tag_lat_ref, tag_lat, tag_lon_ref, tag_lon, tag_alt_ref, tag_alt, tag_error;
    // altitude references that mean below sea level
    Ref one, byte_one;

    int visit(auto&& f) {
        return capi::visit_refs(f, tag_gps_ifd, tag_lat_ref, tag_lat, tag_lon_ref, tag_lon,
                                tag_alt_ref, tag_alt, tag_error, one, byte_one);
    }
};

constexpr capi::Interned<State> interned[] = {
    {&State::str_getexif, "getexif"}, {&State::str_get_ifd, "get_ifd"},
    {&State::str_get, "get"},         {&State::str_upper, "upper"},
    {&State::str_N, "N"},             {&State::str_E, "E"},
    {&State::str_S, "S"},             {&State::str_W, "W"},
    {&State::str_lat, "lat"},         {&State::str_lon, "lon"},
    {&State::str_alt, "alt"},         {&State::str_accuracy_m, "accuracy_m"},
};


// The two exception classes that mean "this value is not a number": the
// caller treats them as a missing value.  Anything else stays set.
bool clear_if_bad_value() { return interp::clear_if(PyExc_TypeError, PyExc_ValueError); }

// `d, m, s = (float(x) for x in dms)`: items are converted as they are
// unpacked, and unpacking stops at the fourth.  1 with v filled, 0 for "not
// three numbers" (no exception left set), -1 on any other error.
int unpack_dms(PyObject* dms, double (&v)[3]) {
    // A missing tag (None) is the common case here: answered without
    // building the TypeError that PyObject_GetIter would raise and we would
    // clear again.
    if (!PyTuple_CheckExact(dms) && !PyList_CheckExact(dms) && !Py_TYPE(dms)->tp_iter &&
        !PySequence_Check(dms))
        return 0;
    int count = 0;
    bool bad = false;
    const int r = interp::for_each_item(dms, [&](PyObject* item) -> int {
        double x;
        if (!interp::to_float(item, x)) return clear_if_bad_value() ? (bad = true, 0) : -1;
        if (count < 3) v[count] = x;
        return ++count < 4;
    });
    if (r < 0) return clear_if_bad_value() ? 0 : -1;
    return !bad && count == 3 ? 1 : 0;
}

// Whether str(ref).upper() is exactly "S" or "W" (bytes decoded first).
// 1, 0, or -1 on error.
int ref_negates(const State& st, PyObject* ref) {
    if (PyBytes_Check(ref)) {
        return core::gps::bytes_ref_negates(
            reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(ref)),
            static_cast<size_t>(PyBytes_GET_SIZE(ref)));
    }
    if (PyByteArray_Check(ref)) {
        return core::gps::bytes_ref_negates(
            reinterpret_cast<const unsigned char*>(PyByteArray_AS_STRING(ref)),
            static_cast<size_t>(PyByteArray_GET_SIZE(ref)));
    }
    Ref text = PyUnicode_CheckExact(ref) ? capi::borrow(ref) : capi::steal(PyObject_Str(ref));
    if (!text) return -1;
    if (PyUnicode_CheckExact(text.get())) {
        // Upper-casing never shortens a text, so only one code point can
        // become "S" or "W".  Past ASCII (U+017F LONG S, say) the
        // interpreter's own case tables decide.
        if (PyUnicode_GET_LENGTH(text.get()) != 1) return 0;
        const Py_UCS4 ch = PyUnicode_READ_CHAR(text.get(), 0);
        if (ch < 0x80) return core::gps::ascii_letter_negates(ch);
    }
    Ref up = capi::steal(PyObject_CallMethodNoArgs(text.get(), st.str_upper.get()));
    if (!up) return -1;
    int eq = PyObject_RichCompareBool(up.get(), st.str_S.get(), Py_EQ);
    if (eq != 0) return eq;
    return PyObject_RichCompareBool(up.get(), st.str_W.get(), Py_EQ);
}

// _degrees on C++ values: 1 with `out` set, 0 for None, -1 on error.
int degrees(const State& st, PyObject* dms, PyObject* ref, double& out) {
    double v[3];
    int r = unpack_dms(dms, v);
    if (r <= 0) return r;
    const double deg = core::gps::degrees(v[0], v[1], v[2]);
    int neg = ref_negates(st, ref);
    if (neg < 0) return -1;
    out = neg ? -deg : deg;
    return 1;
}

PyObject* degrees_fn(PyObject* module, PyObject* dms, PyObject* ref) {
    double deg;
    int r = degrees(State::of(module), dms, ref, deg);
    if (r < 0) return nullptr;
    if (r == 0) Py_RETURN_NONE;
    return PyFloat_FromDouble(deg);
}

Ref get(const State& st, PyObject* mapping, PyObject* key, PyObject* dflt = nullptr) {
    return interp::mapping_get(mapping, key, dflt, st.str_get.get());
}

int set_rounded(PyObject* out, PyObject* key, double x, int ndigits) {
    Ref v = interp::rounded(x, ndigits);
    return v ? PyDict_SetItem(out, key, v.get()) : -1;
}

// Step for the altitude: 0 done (key set or left out), -1 on an error that
// loses the whole result.
int add_altitude(const State& st, PyObject* gps, PyObject* out) {
    Ref alt = get(st, gps, st.tag_alt.get());
    if (!alt) return -1;
    if (alt.get() == Py_None) return 0;
    int r = [&]() -> int {
        double metres;
        if (!interp::to_float(alt.get(), metres)) return -1;
        Ref ref = get(st, gps, st.tag_alt_ref.get());
        if (!ref) return -1;
        int below = 0;
        if (ref.get() != Py_None) {
            below = PyObject_RichCompareBool(ref.get(), st.one.get(), Py_EQ);
            if (below == 0) below = PyObject_RichCompareBool(ref.get(), st.byte_one.get(), Py_EQ);
            if (below < 0) return -1;
        }
        return set_rounded(out, st.str_alt.get(), below ? -metres : metres, 1);
    }();
    if (r < 0 && !clear_if_bad_value()) return -1;
    return 0;
}

int add_accuracy(const State& st, PyObject* gps, PyObject* out) {
    Ref err = get(st, gps, st.tag_error.get());
    if (!err) return -1;
    if (err.get() == Py_None) return 0;
    double metres;
    const int r = interp::to_float(err.get(), metres)
                      ? set_rounded(out, st.str_accuracy_m.get(), metres, 1)
                      : -1;
    if (r < 0 && !clear_if_bad_value()) return -1;
    return 0;
}

// The body of location; errors are left set for the one guard around it.
PyObject* read_location(PyObject* module, PyObject* image) {
    State& st = State::of(module);
    Ref exif = capi::steal(PyObject_CallMethodNoArgs(image, st.str_getexif.get()));
    if (!exif) return nullptr;
    int truth = PyObject_IsTrue(exif.get());
    if (truth < 0) return nullptr;
    if (!truth) Py_RETURN_NONE;
    Ref gps = capi::steal(
        PyObject_CallMethodOneArg(exif.get(), st.str_get_ifd.get(), st.tag_gps_ifd.get()));
    if (!gps) return nullptr;
    truth = PyObject_IsTrue(gps.get());
    if (truth < 0) return nullptr;
    if (!truth) Py_RETURN_NONE;

    double lat = 0, lon = 0;
    Ref lat_dms = get(st, gps.get(), st.tag_lat.get());
    if (!lat_dms) return nullptr;
    Ref lat_ref = get(st, gps.get(), st.tag_lat_ref.get(), st.str_N.get());
    if (!lat_ref) return nullptr;
    const int has_lat = degrees(st, lat_dms.get(), lat_ref.get(), lat);
    if (has_lat < 0) return nullptr;
    Ref lon_dms = get(st, gps.get(), st.tag_lon.get());
    if (!lon_dms) return nullptr;
    Ref lon_ref = get(st, gps.get(), st.tag_lon_ref.get(), st.str_E.get());
    if (!lon_ref) return nullptr;
    const int has_lon = degrees(st, lon_dms.get(), lon_ref.get(), lon);
    if (has_lon < 0) return nullptr;
    if (!has_lat || !has_lon) Py_RETURN_NONE;
    if (!core::gps::in_range(lat, lon)) Py_RETURN_NONE;

    Ref out = capi::steal(PyDict_New());
    if (!out) return nullptr;
    if (set_rounded(out.get(), st.str_lat.get(), lat, 6) < 0 ||
        set_rounded(out.get(), st.str_lon.get(), lon, 6) < 0)
        return nullptr;
    if (add_altitude(st, gps.get(), out.get()) < 0) return nullptr;
    if (add_accuracy(st, gps.get(), out.get()) < 0) return nullptr;
    return out.release();
}

// A damaged EXIF block must not cost the container reading, so every
// ordinary error means "no location"; interrupts and exit requests are not
// ordinary errors and go through.
PyObject* location_fn(PyObject* module, PyObject* image) {
    PyObject* result = read_location(module, image);
    if (!result && PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return result;
}

constexpr capi::Param degrees_params[] = {{"dms"}, {"ref", "str"}};
constexpr capi::Param location_params[] = {{"image"}};

constexpr capi::FunctionSpec functions[] = {
    {.name = "_degrees", .params = degrees_params, .impl = capi::impl<degrees_fn>, .returns = "float | None",
     .doc = "Degrees-minutes-seconds to a signed decimal degree."},
    {.name = "location", .params = location_params, .impl = capi::impl<location_fn>, .returns = "dict | None",
     .doc = R"doc(Coordinates from a PIL image, or None when it carries none.

The result is {"lat": ..., "lon": ...}, signed decimal degrees (north and
east positive) to 6 places, plus "alt" (metres, negative below sea level)
and "accuracy_m" (the recorded horizontal positioning error in metres),
each to 1 place, when the photograph records them.

Never raises on bad metadata: a photograph with damaged metadata is still a
photograph to read, and losing the container reading over a broken EXIF
block would be a poor trade.  A failure gives None, or for altitude and
accuracy leaves that key out.)doc"},
};

int exec(PyObject* module, State& st) {
    const std::pair<Ref State::*, const char*> tags[] = {
        {&State::tag_gps_ifd, "GPS_IFD"}, {&State::tag_lat_ref, "_LAT_REF"},
        {&State::tag_lat, "_LAT"},         {&State::tag_lon_ref, "_LON_REF"},
        {&State::tag_lon, "_LON"},         {&State::tag_alt_ref, "_ALT_REF"},
        {&State::tag_alt, "_ALT"},         {&State::tag_error, "_ERROR"},
    };
    const long numbers[] = {kGpsIfd, kLatRef, kLat, kLonRef, kLon, kAltRef, kAlt, kError};
    for (size_t i = 0; i < std::size(tags); ++i) {
        st.*tags[i].first = capi::steal(PyLong_FromLong(numbers[i]));
        if (!capi::add_object(module, tags[i].second, st.*tags[i].first)) return -1;
    }
    st.one = capi::steal(PyLong_FromLong(1));
    st.byte_one = st.one ? capi::steal(PyBytes_FromStringAndSize("\x01", 1)) : Ref();
    return st.byte_one ? 0 : -1;
}

constexpr capi::ModuleSpec<State> spec{
    .doc = R"doc(Where a photograph was taken, from its EXIF GPS block.

Phone cameras write GPS into EXIF.  The fixed cameras at a gate write
nothing: an RTSP stream delivers video frames with no file around them,
and a camera bolted to a pole has no receiver.  So location() answers for
phone photographs and returns None for gate frames.

The position is good for telling which site, not which container.  On
real photographs from a terminal the readings spread over 7 x 10 m while
the recorded accuracy was +/-4 m; nothing at container scale is to be
read out of it, and no screen may imply otherwise.

location() never raises on bad metadata: a photograph with damaged
metadata is still a photograph to read, and losing the container reading
over a broken EXIF block would be a poor trade.  Every failure becomes a
missing location (or, for altitude and accuracy, a missing key).)doc",
    .functions = functions, .interned = interned, .exec = exec};

}  // namespace
}  // namespace velkor::exif

CAPI_MODULE(velkor, exif, velkor::exif::spec)
