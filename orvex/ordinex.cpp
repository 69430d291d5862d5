// orvex.ordinex: orders two parcel strings the way the interpreter orders the
// values they hold. This unit is the module's surface: its functions and its
// import. The comparer is in ordinex_compare.cpp, the sorts in ordinex_sort.cpp,
// the order keys in ordinex_key.cpp.
#include <Python.h>

#include <optional>

#include "orvex/ordinex_compare.h"
#include "orvex/ordinex_key.h"
#include "orvex/ordinex_sort.h"
#include "pyglue/args.h"
#include "pyglue/compat.h"
#include "pyglue/lengths.h"
#include "pyglue/module.h"
#include "pyglue/ref.h"
#include "pyglue/traceback.h"

using namespace ordinex;
using pyglue::keep;
using pyglue::Ref;

namespace {

const char module_name[] = "orvex.ordinex";

const char module_doc[] =
    "Parcel comparison routines.\n\nThis module implements a `cmp` method that can be used to "
    "compare two parcel\nstrings directly. It is optimized so that the objects are compared "
    "without\ncreating intermediate Python objects whenever possible.\n\nThere is also a "
    "`case_cmp` method which will compare strings\ncase-insensitively.  Dictionaries do not "
    "currently support case-insensitive\nmatching.\n\nNote that some cross-type compares may "
    "not behave exactly the same as Python.\nFor example, to compare a float and a long, this "
    "code will case the long to a\nfloat.  Python no longer does this, and has a sophisticated "
    "comparison\nalgorithm (because casting to a float can lose some precision).  This "
    "module\ndoes not try to emulate this complexity.\n";

// cmp and case_cmp: the shared comparer with the case flag each stands for.
PyObject* compare_pair(const char* qualname, int case_sensitive, PyObject* a, PyObject* b)
{
    // slot_cmp answers -1 both for "a is less" and for a failure with an exception set, so the
    // result must be checked before it is turned into a Python int.
    int result = slot_cmp(singleton(), a, b, case_sensitive);
    if (failed(result))
        return PYGLUE_TRACE(qualname), nullptr;
    return pyglue::int_from_long(result);
}

const char cmp_doc[] =
    "Compare two parcel strings.\n\n    :Parameters:\n        - `a`: A parcel string.\n"
    "        - `b`: A parcel string.\n\n    :Return:\n        Returns -1 if a is less than b, 0 "
    "if they are equal or 1 if a is\n        greater than b.\n    ";

PyObject* py_cmp(PyObject* a, PyObject* b)
{
    // Flag 1 compares strings case-sensitively. For example, "B" sorts before "a" here, because
    // ASCII capitals come first.
    return compare_pair("orvex.ordinex.cmp", 1, a, b);
}

const char case_cmp_doc[] =
    "Compare two parcel strings case-insensitively.\n\n    Note that currently, dictionaries do "
    "not support case-insensitive matching.\n\n    :Parameters:\n        - `a`: A parcel "
    "string.\n        - `b`: A parcel string.\n\n    :Return:\n        Returns -1 if a is less "
    "than b, 0 if they are equal or 1 if a is\n        greater than b.\n    ";

PyObject* py_case_cmp(PyObject* a, PyObject* b)
{
    // Flag 0 folds letters in strings only. Dicts still compare exactly, since their values are
    // compared as interpreter dicts.
    return compare_pair("orvex.ordinex.case_cmp", 0, a, b);
}

// A length that does not fit a C int is refused: narrowed, it would turn
// negative or short and make the comparison read the wrong bytes.
bool narrow_length(Py_ssize_t size, int* out)
{
    // An empty result means the size exceeds what an int holds. For example, 3000000000 bytes is
    // above 2147483647 and is refused rather than wrapped.
    std::optional<int> narrowed = pyglue::to_int_length(size);
    if (!narrowed) {
        PyErr_Format(PyExc_OverflowError, "string of %zd bytes is too long to compare", size);
        return false;
    }
    *out = *narrowed;
    return true;
}

PyObject* py_strcasecmp(PyObject* a_arg, PyObject* b_arg)
{
    // A non-bytes argument gives null here with TypeError set. The size is then never asked for,
    // and -1 stands in, so the single test below catches both a bad type and a failed size.
    const char* a = PyBytes_AsString(a_arg);
    Py_ssize_t a_size = a ? PyBytes_Size(a_arg) : -1;
    if (a_size < 0)
        return PYGLUE_TRACE("orvex.ordinex.strcasecmp"), nullptr;
    const char* b = PyBytes_AsString(b_arg);
    Py_ssize_t b_size = b ? PyBytes_Size(b_arg) : -1;
    int a_len, b_len;
    // A bad b is caught before either length is narrowed. The narrowing of a comes before that of
    // b, so an oversized a is the one reported.
    if (b_size < 0 || !narrow_length(a_size, &a_len) || !narrow_length(b_size, &b_len))
        return PYGLUE_TRACE("orvex.ordinex.strcasecmp"), nullptr;
    // The raw bytes are compared with case folded (flag 0), without decoding them as parcels.
    return pyglue::int_from_long(my_strcasecmp(a, a_len, b, b_len, 0));
}

// All three functions share these names, so each is called with the arguments a and b.
const char* const arg_names[] = {"a", "b"};
const pyglue::PairFunction cmp_function{"cmp", "orvex.ordinex.cmp", arg_names, py_cmp};
const pyglue::PairFunction case_cmp_function{"case_cmp", "orvex.ordinex.case_cmp", arg_names,
                                             py_case_cmp};
const pyglue::PairFunction strcasecmp_function{"strcasecmp", "orvex.ordinex.strcasecmp",
                                               arg_names, py_strcasecmp};

// The all-null row ends the table. strcasecmp is published without a docstring.
PyMethodDef module_methods[] = {
    {"cmp", pyglue::pair_method<cmp_function>(), pyglue::pair_flags, cmp_doc},
    {"case_cmp", pyglue::pair_method<case_cmp_function>(), pyglue::pair_flags, case_cmp_doc},
    {"strcasecmp", pyglue::pair_method<strcasecmp_function>(), pyglue::pair_flags, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

bool init_module(PyObject* module)
{
    // The comparer is set up before any function is added. The first step that fails stops the
    // rest and fails the import.
    if (!init_comparer(module) || !init_sorting(module) ||
        !pyglue::add_functions(module, module_methods, module_name) ||
        !pyglue::add_functions(module, sort_methods, module_name) ||
        !pyglue::add_functions(module, order_key_methods, module_name))
        return false;
    // _type_cmp reads `_type_map` from ordinex_module at every comparison of unlike kinds.
    // Borrowing and then releasing hands keep a reference of its own.
    return keep(&ordinex_module, Ref::borrow(module).release());
}

pyglue::ModuleDef module_def(module_name, module_doc, nullptr);

}  // namespace

PYGLUE_MODULE(ordinex, module_def, init_module)
