// orvex.ordinex's order keys (ordinex_key.cpp): byte strings whose plain
// byte comparison orders parcels as the comparer does.
#pragma once
#include <Python.h>

namespace ordinex {

// order_key and case_order_key, for the module to add.
extern PyMethodDef order_key_methods[];

}  // namespace ordinex
