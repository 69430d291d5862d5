// orvex.ordinex's sorting (ordinex_sort.cpp): the key types and the native
// sort, which order parcels as the comparer does.
#pragma once
#include <Python.h>

namespace ordinex {

// sort, case_sort, sort_key and case_sort_key, for the module to add.
extern PyMethodDef sort_methods[];

// Import step: reads the running interpreter's sort flavour and adds the key
// types to the module.
bool init_sorting(PyObject* module);

}  // namespace ordinex
