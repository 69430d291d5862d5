// What orvex.ordinex's units share: the comparer (ordinex_compare.cpp), used
// by the sort keys and the native sort (ordinex_sort.cpp) and by the module
// surface (ordinex.cpp).
#pragma once
#include <Python.h>

#include <cctype>
#include <cstring>

#include "orvex/ordinex.h"
#include "orvex/parcel.h"

namespace ordinex {

// Kept from the import on, for the life of the interpreter.
extern PyObject* ordinex_module;
// The instance behind the module functions: None until the first import
// makes it, and never replaced after, so that an init run again mid-call
// cannot free the instance the call uses.
extern PyObject* _ordinex_singleton;
extern parcel::ReaderTypes reader_types;

// -1 is both "less" and "failed"; only a pending exception tells them apart.
inline bool failed(int result)
{
    return result == -1 && PyErr_Occurred();
}

inline OrdinexObject* singleton()
{
    return reinterpret_cast<OrdinexObject*>(_ordinex_singleton);
}

inline int compare_ints(int a, int b)
{
    return a < b ? -1 : a > b;
}

inline int memcasecmp(const char* s1, const char* s2, int n)
{
    for (int i = 0; i < n; ++i) {
        if (s1[i] == s2[i])
            continue;
        int diff = std::tolower(static_cast<unsigned char>(s1[i])) -
                   std::tolower(static_cast<unsigned char>(s2[i]));
        if (diff != 0)
            return diff;
    }
    return 0;
}

// The order of two byte strings, folding letters with the current locale's
// tolower when case_sensitive is 0; shorter first on a tie. Inline: the
// comparer, the sort keys and the native sort each call it per comparison.
inline int my_strcasecmp(const char* a, int a_len, const char* b, int b_len, int case_sensitive)
{
    int n = a_len < b_len ? a_len : b_len;
    if (n > 0) {
        int diff = case_sensitive ? std::memcmp(a, b, n) : memcasecmp(a, b, n);
        if (diff != 0)
            return diff < 0 ? -1 : 1;
    }
    return compare_ints(a_len, b_len);
}

// Whether rich comparison `op` holds for a three-way `order`.
inline bool holds(int op, int order)
{
    switch (op) {
    case Py_LT: return order < 0;
    case Py_LE: return order <= 0;
    case Py_EQ: return order == 0;
    case Py_NE: return order != 0;
    case Py_GT: return order > 0;
    default: return order >= 0;
    }
}

// Takes the next type code of `u`; false with an exception set at the end.
bool take_code(UnpackerObject* u, char* code);

// A comparer of the base type for a call that found its instance busy.
PyObject* fresh_ordinex();

// Compares parcel bytes on an instance the caller has leased.
int compare_bytes(OrdinexObject* self, const char* a, int a_len, const char* b, int b_len,
                  int case_sensitive);

// The cmp slot: compares two parcel strings on a lease of `self`.
int slot_cmp(OrdinexObject* self, PyObject* a, PyObject* b, int case_sensitive);

// Import steps: the Ordinex type with its table, the reader types, the
// type map and the shared instance.
bool init_comparer(PyObject* module);

}  // namespace ordinex
