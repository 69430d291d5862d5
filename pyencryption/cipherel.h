// What encryption_impl.cpp, the cipherel module's main unit, lends its other
// units: the work without the interpreter lock, OpenSSLError, and the
// refusals of the key-holding classes.
#pragma once
#include <Python.h>

#include <cstddef>

#include "pyglue/ref.h"

namespace cipherel {

// From this length up a call works with the interpreter lock released. Below
// it the AES work takes tens of microseconds at most: too little for other
// threads to gain, while taking the lock back can cost more than that.
constexpr std::size_t RELEASE_LOCK_FROM = 64 * 1024;

// Count the calls running without the interpreter lock, which the module's
// exit handler waits for (see encryption_impl.cpp); a call that meets the
// process exiting parks for good.
void enter_unlocked_call();
void leave_unlocked_call();

// Runs `work` (core calls only, no interpreter function) with the interpreter
// lock released, and returns what it returns. At exit Python 3 ends a thread
// that waits here to take the lock back with pthread_exit, whose unwinding
// passes through this frame and every C++ caller's. None of them may have
// anything to clean up across this call: no owning reference (that would be
// dropped without the lock), and no object with a destructor at all, since
// the module's own copy of the C++ runtime aborts when the system's unwinder
// asks it to run one. Hold raw pointers, and own them once the call is back,
// so that a thread ended here only leaks. `held`, if not null, is an object
// whose bytes the work reads: its holder might let go of it meanwhile (it
// can come in a keyword dict that another thread clears), so it gets a
// reference of its own, which a thread ended in the call leaves behind.
template <typename Work>
bool run_unlocked(PyObject* held, Work work)
{
    Py_XINCREF(held);
    bool ok;
    Py_BEGIN_ALLOW_THREADS
    enter_unlocked_call();
    ok = work();
    leave_unlocked_call();
    Py_END_ALLOW_THREADS
    pyglue::Ref let_go = pyglue::Ref::steal(held);
    return ok;
}

// run_unlocked for `size` bytes from RELEASE_LOCK_FROM up, else `work` with
// the lock held.
template <typename Work>
bool run_sized(std::size_t size, PyObject* held, Work work)
{
    return size >= RELEASE_LOCK_FROM ? run_unlocked(held, work) : work();
}

// Raises OpenSSLError(*args), the class looked up in the module at every
// raise, so that the module attribute may be replaced.
void raise_openssl_error(PyObject* args);
// ("Encryption Failed",) and ("Key Generation Failed",), made at import.
extern PyObject* encrypt_failed_args;
extern PyObject* key_gen_failed_args;

// __reduce__/__reduce_ex__ and __copy__/__deepcopy__ of the classes that hold
// a key: a pickle would have to carry the key, and a copy adds nothing to an
// object that never changes. TypeError naming the class.
PyObject* refuse_pickle(PyObject* self, PyObject*);
PyObject* refuse_copy(PyObject* self, PyObject*);
extern const char refused_doc[];

// Their four entries in a method table.
#define CIPHEREL_REFUSALS                                                          \
    {"__reduce__", ::cipherel::refuse_pickle, METH_NOARGS, ::cipherel::refused_doc},   \
    {"__reduce_ex__", ::cipherel::refuse_pickle, METH_O, ::cipherel::refused_doc},     \
    {"__copy__", ::cipherel::refuse_copy, METH_NOARGS, ::cipherel::refused_doc},       \
    {"__deepcopy__", ::cipherel::refuse_copy, METH_O, ::cipherel::refused_doc}

}  // namespace cipherel
