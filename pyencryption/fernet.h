// cipherel's Fernet and MultiFernet (fernet.cpp): authenticated tokens in the
// format of py_fernet.h.
#pragma once
#include <Python.h>

namespace cipherel {

// Import step: adds Fernet, MultiFernet, InvalidToken and the tests' seam
// _fernet_encrypt_with_iv to the module.
bool init_fernet(PyObject* module);

}  // namespace cipherel
