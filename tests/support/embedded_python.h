// Starts the interpreter once for a C++ test or fuzz binary. The environment
// (PYTHONHOME, PYTHONPATH with the build's package) comes from the runner.
// Also what such a binary needs to look at an exception a call left pending.
#pragma once
#include <Python.h>

#include <string>

#include "pyglue/compat.h"
#include "pyglue/ref.h"

inline void ensure_python()
{
    static const bool started = [] {
        Py_InitializeEx(0);
        // Tests hand the lock to threads of their own.
        pyglue::init_threads();
        return true;
    }();
    (void)started;
}

// The exception pending when it is made, normalized and taken off the
// interpreter (which is left with none pending); empty when there was none.
// restore() makes it pending again.
class CaughtError {
public:
    CaughtError()
    {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        type_ = pyglue::Ref::steal(type);
        value_ = pyglue::Ref::steal(value);
        traceback_ = pyglue::Ref::steal(tb);
    }

    explicit operator bool() const { return bool(type_); }
    const pyglue::Ref& type() const { return type_; }
    const pyglue::Ref& value() const { return value_; }

    // Whether it is of class `exc` or of a subclass.
    bool matches(PyObject* exc) const
    {
        return type_ && PyErr_GivenExceptionMatches(type_.get(), exc);
    }

    // Its class's name as the interpreter gives it (Python 2 writes its
    // built-in ones "exceptions.Name"); "?" for none.
    std::string class_name() const
    {
        return type_ && PyExceptionClass_Check(type_.get()) ? PyExceptionClass_Name(type_.get())
                                                            : "?";
    }

    // str() of its value, made once; null when it has no value or str()
    // fails (that failure is not left pending either).
    const char* message()
    {
        if (value_ && !text_) {
            text_ = pyglue::Ref::steal(PyObject_Str(value_.get()));
            utf8_ = text_ && pyglue::text_check(text_.get()) ? pyglue::text_as_utf8(text_.get())
                                                             : nullptr;
            if (!utf8_)
                PyErr_Clear();
        }
        return utf8_;
    }

    // Makes it pending again, in place of any exception pending now.
    void restore()
    {
        PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    }

private:
    pyglue::Ref type_, value_, traceback_, text_;
    const char* utf8_ = nullptr;  // inside text_
};

// Whether the pending exception is of class `exc` or of a subclass; cleared
// either way.
inline bool pending(PyObject* exc) { return CaughtError().matches(exc); }
