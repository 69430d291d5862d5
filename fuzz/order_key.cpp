// Two arbitrary byte strings into orvex.ordinex's order_key and
// case_order_key, and into cmp and case_cmp. The input's first two bytes
// (little-endian) give the length of the first string; the rest is the
// second.
//
// A key either fails with a documented exception (the reader's UnpackError,
// UnpackKeyError included; ValueError for a NaN or a user object; TypeError
// for a dict key the reader's dict cannot hash) or is a byte string of at
// most four bytes per parcel byte and a few more. Where both parcels have
// keys, the plain comparison of the keys must be the comparer's answer, but
// where a long met a float as a double (the documented difference: the
// comparer then answers by the double, or raises OverflowError). The
// comparer may still hit the interpreter's recursion guard on deep dicts.
// Anything else aborts.
#include <Python.h>

#include <cstdint>
#include <cstring>

#include "embedded_python.h"
#include "fuzz_support.h"
#include "pyglue/compat.h"
#include "pyglue/ref.h"

using pyglue::Ref;

namespace {

// Whether a long outside dicts that no double holds can meet a float as the
// double it rounds to: the tests' rule (parity_cases.rounded_apart, on the
// path that ./run fuzz gives), on parcel bytes both keys accepted.
constexpr char double_meets_source[] = R"(
from parity_cases import rounded_apart

def double_meets(a, b):
    return rounded_apart([a, b], outside_dicts=True, beyond_doubles=True)
)";

struct Harness {
    PyObject* keys[2];
    PyObject* comparers[2];
    PyObject* unpack_error;
    PyObject* double_meets;
};

Harness make_harness()
{
    ensure_python();
    Harness h;
    h.keys[0] = module_attribute("orvex.ordinex", "order_key");
    h.keys[1] = module_attribute("orvex.ordinex", "case_order_key");
    h.comparers[0] = module_attribute("orvex.ordinex", "cmp");
    h.comparers[1] = module_attribute("orvex.ordinex", "case_cmp");
    h.unpack_error = module_attribute("orvex.parcel", "UnpackError");
    Ref globals = Ref::steal(PyDict_New());
    if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0)
        finding("globals");
    Ref ran = Ref::steal(PyRun_String(double_meets_source, Py_file_input, globals.get(), globals.get()));
    h.double_meets = ran ? PyDict_GetItemString(globals.get(), "double_meets") : nullptr;
    if (!h.double_meets)
        finding("double_meets");
    Py_INCREF(h.double_meets);
    return h;
}

Harness& harness()
{
    static Harness h = make_harness();
    return h;
}

bool starts_with(const char* text, const char* prefix)
{
    return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool pending_message_starts(const char* prefix)
{
    CaughtError error;
    bool starts = starts_with(error.message(), prefix);
    error.restore();
    return starts;
}

// A key's failure must be documented; it is then cleared.
void expect_key_failure()
{
    PyObject* exc = PyErr_Occurred();
    if (!exc)
        finding("key failed without an exception");
    bool documented = PyErr_GivenExceptionMatches(exc, harness().unpack_error) ||
                      PyErr_GivenExceptionMatches(exc, PyExc_TypeError) ||
                      (PyErr_GivenExceptionMatches(exc, PyExc_ValueError) &&
                       (pending_message_starts("NaN at offset ") ||
                        pending_message_starts("user object (X) at offset ")));
    if (!documented)
        finding("undocumented exception from a key");
    PyErr_Clear();
}

// The key of `parcel`, or null when it is refused as documented.
Ref key_of(PyObject* key, PyObject* parcel)
{
    Ref result = Ref::steal(PyObject_CallFunctionObjArgs(key, parcel, nullptr));
    if (!result) {
        expect_key_failure();
        return result;
    }
    if (!PyBytes_Check(result.get()))
        finding("key is not a byte string");
    if (PyBytes_GET_SIZE(result.get()) > 4 * PyBytes_GET_SIZE(parcel) + 16)
        finding("key longer than its bound");
    return result;
}

int key_order(PyObject* a, PyObject* b)
{
    Py_ssize_t a_len = PyBytes_GET_SIZE(a), b_len = PyBytes_GET_SIZE(b);
    int c = std::memcmp(PyBytes_AS_STRING(a), PyBytes_AS_STRING(b), a_len < b_len ? a_len : b_len);
    if (c != 0)
        return c < 0 ? -1 : 1;
    return a_len < b_len ? -1 : a_len > b_len;
}

bool double_meets(PyObject* a, PyObject* b)
{
    Ref result = Ref::steal(PyObject_CallFunctionObjArgs(harness().double_meets, a, b, nullptr));
    if (!result)
        finding("double_meets");
    return result.get() == Py_True;
}

void check_pair(int way, PyObject* a, PyObject* b)
{
    Harness& h = harness();
    Ref a_key = key_of(h.keys[way], a);
    Ref b_key = key_of(h.keys[way], b);
    if (!a_key || !b_key)
        return;
    Ref answer = Ref::steal(PyObject_CallFunctionObjArgs(h.comparers[way], a, b, nullptr));
    if (!answer) {
        // Taken off first: double_meets runs Python code, which must not
        // start with an exception pending.
        CaughtError error;
        bool excused = (error.matches(PyExc_OverflowError) && double_meets(a, b)) ||
                       (error.matches(PyExc_RuntimeError) &&
                        starts_with(error.message(), "maximum recursion depth exceeded"));
        if (!excused) {
            error.restore();
            finding("the comparer failed where both parcels have keys");
        }
        return;
    }
    long want;
    if (!pyglue::int_as_long(answer.get(), &want))
        finding("comparer answer");
    if (key_order(a_key.get(), b_key.get()) != want && !double_meets(a, b))
        finding("key order differs from the comparer's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // The interpreter starts with the harness, before the first allocation.
    (void)harness();
    size_t rest = size - 2;
    size_t a_len = (data[0] | data[1] << 8) % (rest + 1);
    const char* bytes = reinterpret_cast<const char*>(data + 2);
    Ref a = Ref::steal(PyBytes_FromStringAndSize(bytes, static_cast<Py_ssize_t>(a_len)));
    Ref b = Ref::steal(PyBytes_FromStringAndSize(bytes + a_len, static_cast<Py_ssize_t>(rest - a_len)));
    if (!a || !b)
        finding("parcel strings");
    check_pair(0, a.get(), b.get());
    check_pair(1, a.get(), b.get());
    return 0;
}
