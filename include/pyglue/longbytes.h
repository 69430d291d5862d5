// Ints as signed little-endian two's complement bytes, the form parcels store
// longs in and Python 2's long hash reads. Each interpreter spells it its own
// way: 2 with the long object's byte-array calls, 3.13 with the native-bytes
// calls, 3.11 and 3.12 (which have neither in their public API) through
// int.bit_length, int.to_bytes and int.from_bytes. A value that a long long
// holds needs no call at all.
#pragma once
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pyglue/compat.h"
#include "pyglue/ref.h"

#if PYGLUE_PY3 && PY_VERSION_HEX >= 0x030D0000
#define PYGLUE_NATIVE_BYTES 1
#else
#define PYGLUE_NATIVE_BYTES 0
#endif

namespace pyglue {

namespace longbytes {

constexpr std::size_t small_width = sizeof(long long);

// The fewest of `n` bytes that still read back as the same value: a top byte
// that only repeats the sign of the byte below it goes.
inline std::size_t shortest(const unsigned char* p, std::size_t n)
{
    while (n > 1 && ((p[n - 1] == 0 && !(p[n - 2] & 0x80)) ||
                     (p[n - 1] == 0xff && (p[n - 2] & 0x80))))
        --n;
    return n == 1 && p[0] == 0 ? 0 : n;
}

inline void small_bytes(long long v, unsigned char* out, std::size_t n)
{
    auto bits = static_cast<std::uint64_t>(v);
    const unsigned char fill = v < 0 ? 0xff : 0;
    for (std::size_t i = 0; i < n; ++i, bits >>= 8)
        out[i] = i < small_width ? static_cast<unsigned char>(bits) : fill;
}

#if PYGLUE_PY3 && !PYGLUE_NATIVE_BYTES
// int's own bit_length, to_bytes and from_bytes (found on the type, so that a
// subclass's override never runs), with the arguments every call passes.
// Looked up once and kept for the process: only C code runs in them.
struct IntMethods {
    PyObject* bit_length;
    PyObject* to_bytes;
    PyObject* from_bytes;
    PyObject* little;        // the byte order argument
    PyObject* signed_name;   // ("signed",), the keyword names of signed=True
};

inline const IntMethods* int_methods()
{
    static IntMethods methods;
    if (methods.signed_name)
        return &methods;
    auto* type = reinterpret_cast<PyObject*>(&PyLong_Type);
    Ref bit_length = Ref::steal(PyObject_GetAttrString(type, "bit_length"));
    Ref to_bytes = Ref::steal(PyObject_GetAttrString(type, "to_bytes"));
    Ref from_bytes = Ref::steal(PyObject_GetAttrString(type, "from_bytes"));
    Ref little = Ref::steal(PyUnicode_InternFromString("little"));
    Ref signed_name = Ref::steal(Py_BuildValue("(s)", "signed"));
    if (!bit_length || !to_bytes || !from_bytes || !little || !signed_name)
        return nullptr;
    methods = {bit_length.release(), to_bytes.release(), from_bytes.release(), little.release(),
               signed_name.release()};
    return &methods;
}
#endif

#if PYGLUE_PY3
// A value beyond long long into `n` bytes, sign-extended.
inline bool big_bytes(PyObject* v, unsigned char* out, Py_ssize_t n)
{
#if PYGLUE_NATIVE_BYTES
    Py_ssize_t needed = PyLong_AsNativeBytes(v, out, n, Py_ASNATIVEBYTES_LITTLE_ENDIAN);
    if (needed > n)
        PyErr_SetString(PyExc_OverflowError, "int too big for its byte count");
    return needed >= 0 && needed <= n;
#else
    const IntMethods* m = int_methods();
    Ref count = Ref::steal(m ? PyLong_FromSsize_t(n) : nullptr);
    if (!count)
        return false;
    PyObject* args[] = {v, count.get(), m->little, Py_True};
    Ref bytes = Ref::steal(PyObject_Vectorcall(m->to_bytes, args, 3, m->signed_name));
    if (!bytes)
        return false;
    std::memcpy(out, PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(n));
    return true;
#endif
}
#endif

}  // namespace longbytes

// Enough bytes for the int `v` with its sign (at most one more than it
// needs); -1 with an exception set on failure.
inline Py_ssize_t long_byte_bound(PyObject* v)
{
#if !PYGLUE_PY3
    std::size_t bits = _PyLong_NumBits(v);
    if (bits == static_cast<std::size_t>(-1) && PyErr_Occurred())
        return -1;
    return static_cast<Py_ssize_t>(bits / 8 + 1);
#else
    int overflow;
    long long small = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (!overflow)
        return small == -1 && PyErr_Occurred() ? -1 : static_cast<Py_ssize_t>(longbytes::small_width);
#if PYGLUE_NATIVE_BYTES
    return PyLong_AsNativeBytes(v, nullptr, 0, Py_ASNATIVEBYTES_LITTLE_ENDIAN);
#else
    // A negative v needs the bits of ~v (that is, -v - 1) and a sign bit.
    const longbytes::IntMethods* m = longbytes::int_methods();
    Ref magnitude = Ref::steal(!m ? nullptr : overflow < 0 ? PyNumber_Invert(v) : (Py_INCREF(v), v));
    PyObject* args[] = {magnitude.get()};
    Ref bits = Ref::steal(magnitude ? PyObject_Vectorcall(m->bit_length, args, 1, nullptr) : nullptr);
    Py_ssize_t count = bits ? PyLong_AsSsize_t(bits.get()) : -1;
    return count < 0 ? -1 : count / 8 + 1;
#endif
#endif
}

// Writes `v` into `n` bytes at `out`, sign-extended, where n is at least
// long_byte_bound(v). Returns how many of them the value needs (0 for 0), or
// -1 with an exception set.
inline Py_ssize_t long_as_bytes(PyObject* v, unsigned char* out, Py_ssize_t n)
{
#if !PYGLUE_PY3
    if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(v), out, n, 1, 1) < 0)
        return -1;
#else
    int overflow;
    long long small = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (!overflow) {
        if (small == -1 && PyErr_Occurred())
            return -1;
        longbytes::small_bytes(small, out, static_cast<std::size_t>(n));
    } else if (!longbytes::big_bytes(v, out, n)) {
        return -1;
    }
#endif
    return static_cast<Py_ssize_t>(longbytes::shortest(out, static_cast<std::size_t>(n)));
}

// The int that `n` signed little-endian bytes at `p` hold; a long on Python 2
// whatever its size.
inline PyObject* long_from_bytes(const unsigned char* p, std::size_t n)
{
#if !PYGLUE_PY3
    return _PyLong_FromByteArray(p, n, 1, 1);
#else
    if (n <= longbytes::small_width) {
        std::uint64_t bits = n && (p[n - 1] & 0x80) ? ~std::uint64_t{0} : 0;
        for (std::size_t i = n; i-- > 0;)
            bits = bits << 8 | p[i];
        return PyLong_FromLongLong(static_cast<long long>(bits));
    }
#if PYGLUE_NATIVE_BYTES
    return PyLong_FromNativeBytes(p, n, Py_ASNATIVEBYTES_LITTLE_ENDIAN);
#else
    const longbytes::IntMethods* m = longbytes::int_methods();
    Ref bytes = Ref::steal(m ? PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p),
                                                         static_cast<Py_ssize_t>(n))
                             : nullptr);
    if (!bytes)
        return nullptr;
    PyObject* args[] = {bytes.get(), m->little, Py_True};
    return PyObject_Vectorcall(m->from_bytes, args, 2, m->signed_name);
#endif
#endif
}

}  // namespace pyglue
