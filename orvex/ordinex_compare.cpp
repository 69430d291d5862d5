// The comparer of orvex.ordinex: orders two parcel strings the way the
// interpreter orders the values they hold, reading the bytes in place
// through two parcel readers instead of rebuilding the values as objects.
// Every comparison goes through three stages: read a's value (dispatch),
// decide from b's code how to compare against it (the det_* steps), compare
// (the cmp steps). The Ordinex type publishes them as its operation table.
#include <Python.h>

#include <cctype>
#include <cstring>

#include "orvex/ordinex_compare.h"
#include "orvex/py2cmp_py3.h"
#include "pyglue/compat.h"
#include "pyglue/errors.h"
#include "pyglue/imports.h"
#include "pyglue/lease.h"
#include "pyglue/module.h"
#include "pyglue/ref.h"
#include "pyglue/stack.h"
#include "pyglue/traceback.h"
#include "pyglue/type.h"

namespace ordinex {

PyObject* ordinex_module;
PyObject* _ordinex_singleton;
parcel::ReaderTypes reader_types;

}  // namespace ordinex

using namespace ordinex;
using parcel::Kind;
using parcel::kind_of;
using pyglue::keep;
using pyglue::Ref;

namespace {

// Objects made at import and kept for the life of the interpreter.
PyObject* assertion_error;
parcel::UnpackerVTable* unpacker_vtable;  // the reader's table, taken once for every call
PyObject* type_map_name;                  // "_type_map", looked up at every _type_cmp
PyObject* str_name;
PyObject* tuple_name;
PyObject* list_name;
PyObject* dict_name;

// Adds the failing step's traceback entry and gives the failure result.
#define ORDINEX_FAIL(step) (PYGLUE_TRACE(step), -1)

bool load_double(UnpackerObject* u, double* out)
{
    Ref value = Ref::steal(unpacker_vtable->_load_float(u));
    if (!value)
        return false;
    *out = PyFloat_AsDouble(value.get());
    return !(*out == -1.0 && PyErr_Occurred());
}

// Unlike non-numeric kinds order by type name; `_type_map` is a module
// attribute that callers may replace, so it is looked up every time.
int _type_cmp(PyObject* a, char other_type_char)
{
    // The lookup can run interpreter code, a re-run init among it, which may
    // replace the kept name that `a` points to.
    Ref a_held = Ref::borrow(a);
    Ref key = Ref::steal(pyglue::text_from_byte(other_type_char));
    if (!key)
        return ORDINEX_FAIL("orvex.ordinex._type_cmp");
    Ref type_map = Ref::steal(pyglue::get_global(ordinex_module, type_map_name));
    if (!type_map)
        return ORDINEX_FAIL("orvex.ordinex._type_cmp");
    Ref name = Ref::steal(PyObject_GetItem(type_map.get(), key.get()));
    if (!name)
        return ORDINEX_FAIL("orvex.ordinex._type_cmp");
    int result;
    if (!py2_cmp(a_held.get(), name.get(), &result))
        return ORDINEX_FAIL("orvex.ordinex._type_cmp");
    return result;
}

// a's kind (not a number) against b's unlike code: None and the numbers
// come first, the rest order by type name.
int unlike_kinds(Kind a_kind, PyObject* a_name, char b_code)
{
    int order = parcel::rank_order(a_kind, kind_of(b_code));
    return order != 0 ? order : _type_cmp(a_name, b_code);
}

// Stage 3: the comparisons proper.

int slot_cmp_int(OrdinexObject*, int a, int b)
{
    return compare_ints(a, b);
}

int slot_cmp_float(OrdinexObject*, double a, double b)
{
    if (a < b)
        return -1;
    return a == b ? 0 : 1;
}

int slot_cmp_long(OrdinexObject*, PyObject* a, PyObject* b)
{
    int result;
    if (!py2_cmp(a, b, &result))
        return ORDINEX_FAIL("orvex.ordinex.Ordinex._cmp_long");
    return result;
}

int slot_cmp_string(OrdinexObject* self, const char* a, int a_len, const char* b, int b_len)
{
    return my_strcasecmp(a, a_len, b, b_len, self->_case_sensitive);
}

// Stage 2: a's decoded scalar against b's next value. Each step comes in two
// parts: the worker (det_int), which starts from b's code as the dispatcher
// has already taken it (one reader call less per value), and the table's
// slot (slot_det_int), which starts at b's code and takes it first. A number
// meets None above it and every other kind below it.

[[gnu::always_inline]] inline int det_int(OrdinexObject* self, int value, char code, UnpackerObject* other)
{
    switch (kind_of(code)) {
    case Kind::boolean:
    case Kind::integer: {
        int b = parcel::read_int(code, other);
        if (failed(b))
            return ORDINEX_FAIL("orvex.ordinex.Ordinex._det_int");
        return slot_cmp_int(self, value, b);
    }
    case Kind::long_integer: {
        Ref a = Ref::steal(PyLong_FromLong(value));
        if (!a)
            return ORDINEX_FAIL("orvex.ordinex.Ordinex._det_int");
        Ref b = Ref::steal(parcel::load_long(code, other));
        if (!b)
            return ORDINEX_FAIL("orvex.ordinex.Ordinex._det_int");
        int result = slot_cmp_long(self, a.get(), b.get());
        return failed(result) ? ORDINEX_FAIL("orvex.ordinex.Ordinex._det_int") : result;
    }
    case Kind::floating: {
        double b;
        if (!load_double(other, &b))
            return ORDINEX_FAIL("orvex.ordinex.Ordinex._det_int");
        return slot_cmp_float(self, value, b);
    }
    default:
        return parcel::rank_order(Kind::integer, kind_of(code));
    }
}

int slot_det_int(OrdinexObject* self, int value, UnpackerObject* other)
{
    char code;
    if (!take_code(other, &code))
        return ORDINEX_FAIL("orvex.ordinex.Ordinex._det_int");
    return det_int(self, value, code, other);
}

int det_long(OrdinexObject* self, PyObject* value, char code, UnpackerObject* other)
{
    Ref b;
    switch (kind_of(code)) {
    case Kind::boolean:
    case Kind::integer: {
        int b_value = parcel::read_int(code, other);
        if (failed(b_value))
            return ORDINEX_FAIL("orvex.ordinex.Ordinex._det_long");
        b = Ref::steal(PyLong_FromLong(b_value));
        break;
    }
    case Kind::long_integer:
        b = Ref::steal(parcel::load_long(code, other));
        break;
    case Kind::floating: {
        // Converted first: a long beyond the double range fails before b is read.
        double a_value = PyLong_AsDouble(value);
        double b_value;
        if ((a_value == -1.0 && PyErr_Occurred()) || !load_double(other, &b_value))
            return ORDINEX_FAIL("orvex.ordinex.Ordinex._det_long");
        return slot_cmp_float(self, a_value, b_value);
    }
    default:
        return parcel::rank_order(Kind::long_integer, kind_of(code));
    }
    if (!b)
        return ORDINEX_FAIL("orvex.ordinex.Ordinex._det_long");
    int result = slot_cmp_long(self, value, b.get());
    return failed(result) ? ORDINEX_FAIL("orvex.ordinex.Ordinex._det_long") : result;
}

int slot_det_long(OrdinexObject* self, PyObject* value, UnpackerObject* other)
{
    char code;
    if (!take_code(other, &code))
        return ORDINEX_FAIL("orvex.ordinex.Ordinex._det_long");
    return det_long(self, value, code, other);
}

int det_float(OrdinexObject* self, double value, char code, UnpackerObject* other)
{
    double b;
    switch (kind_of(code)) {
    case Kind::boolean:
    case Kind::integer: {
        int b_value = parcel::read_int(code, other);
        if (failed(b_value))
            return ORDINEX_FAIL("orvex.ordinex.Ordinex._det_float");
        b = b_value;
        break;
    }
    case Kind::long_integer: {
        Ref b_long = Ref::steal(parcel::load_long(code, other));
        if (!b_long)
            return ORDINEX_FAIL("orvex.ordinex.Ordinex._det_float");
        b = PyLong_AsDouble(b_long.get());
        if (b == -1.0 && PyErr_Occurred())
            return ORDINEX_FAIL("orvex.ordinex.Ordinex._det_float");
        break;
    }
    case Kind::floating:
        if (!load_double(other, &b))
            return ORDINEX_FAIL("orvex.ordinex.Ordinex._det_float");
        break;
    default:
        return parcel::rank_order(Kind::floating, kind_of(code));
    }
    return slot_cmp_float(self, value, b);
}

int slot_det_float(OrdinexObject* self, double value, UnpackerObject* other)
{
    char code;
    if (!take_code(other, &code))
        return ORDINEX_FAIL("orvex.ordinex.Ordinex._det_float");
    return det_float(self, value, code, other);
}

// Inlined into the dispatcher: string elements are the common case in records.
[[gnu::always_inline]] inline int det_string(OrdinexObject* self, const char* s, int s_len,
                                             char code, UnpackerObject* other)
{
    if (kind_of(code) == Kind::string) {
        const char* b;
        int b_len;
        if (!parcel::read_str(code, other, &b, &b_len))
            return ORDINEX_FAIL("orvex.ordinex.Ordinex._det_string");
        return slot_cmp_string(self, s, s_len, b, b_len);
    }
    int result = unlike_kinds(Kind::string, str_name, code);
    return failed(result) ? ORDINEX_FAIL("orvex.ordinex.Ordinex._det_string") : result;
}

int slot_det_string(OrdinexObject* self, const char* s, int s_len, UnpackerObject* other)
{
    char code;
    if (!take_code(other, &code))
        return ORDINEX_FAIL("orvex.ordinex.Ordinex._det_string");
    return det_string(self, s, s_len, code, other);
}

// A user object on the left is less than anything but None.
int det_user(char code)
{
    return kind_of(code) == Kind::none ? 1 : -1;
}

// Looks at b's code without taking it: the slot reads nothing.
int slot_det_user(OrdinexObject*, UnpackerObject*, UnpackerObject* b)
{
    const char* code = unpacker_vtable->_peek(b, 1);
    if (!code)
        return ORDINEX_FAIL("orvex.ordinex.Ordinex._det_user");
    return det_user(*code);
}

// Dicts: by entry count, and only at equal counts as interpreter dicts.

int raise_assertion(const char* format, char code)
{
    Ref text = Ref::steal(pyglue::text_from_string(format));
    Ref code_value = Ref::steal(pyglue::int_from_long(static_cast<signed char>(code)));
    if (!text || !code_value)
        return -1;
    Ref message = Ref::steal(PyNumber_Remainder(text.get(), code_value.get()));
    Ref args = Ref::steal(message ? PyTuple_Pack(1, message.get()) : nullptr);
    if (args)
        pyglue::raise_call(assertion_error, args.get());
    return -1;
}

// The table can be handed any code; only the dict codes have a count.
int dict_count(char code, UnpackerObject* u, const char* assertion_format)
{
    if (kind_of(code) != Kind::dict)
        return raise_assertion(assertion_format, code);
    return parcel::read_count(code, u);
}

int slot_cmp_dict(OrdinexObject*, char a_type_char, UnpackerObject* a, char b_type_char,
                  UnpackerObject* b)
{
    int a_len = dict_count(a_type_char, a, "Incorrect a type %r");
    if (failed(a_len))
        return ORDINEX_FAIL("orvex.ordinex.Ordinex._cmp_dict");
    int b_len = dict_count(b_type_char, b, "Incorrect b type %r");
    if (failed(b_len))
        return ORDINEX_FAIL("orvex.ordinex.Ordinex._cmp_dict");
    if (a_len != b_len)
        return a_len < b_len ? -1 : 1;
    Ref a_dict = Ref::steal(unpacker_vtable->_load_dict(a, a_len));
    if (!a_dict)
        return ORDINEX_FAIL("orvex.ordinex.Ordinex._cmp_dict");
    Ref b_dict = Ref::steal(unpacker_vtable->_load_dict(b, b_len));
    if (!b_dict)
        return ORDINEX_FAIL("orvex.ordinex.Ordinex._cmp_dict");
    int result;
    if (!py2_cmp(a_dict.get(), b_dict.get(), &result))
        return ORDINEX_FAIL("orvex.ordinex.Ordinex._cmp_dict");
    return result;
}

int det_dict(OrdinexObject* self, char a_type_char, UnpackerObject* a, char code,
             UnpackerObject* b)
{
    int result = kind_of(code) == Kind::dict ? slot_cmp_dict(self, a_type_char, a, code, b)
                                             : unlike_kinds(Kind::dict, dict_name, code);
    return failed(result) ? ORDINEX_FAIL("orvex.ordinex.Ordinex._det_dict") : result;
}

int slot_det_dict(OrdinexObject* self, char a_type_char, UnpackerObject* a, UnpackerObject* b)
{
    char code;
    if (!take_code(b, &code))
        return ORDINEX_FAIL("orvex.ordinex.Ordinex._det_dict");
    return det_dict(self, a_type_char, a, code, b);
}

// Tuples and lists. Nested sequences are compared without recursion: each
// frame holds what is left of one pair of sequences, so that the depth of a
// parcel costs heap memory rather than C stack, whatever the thread's stack.

// What a frame spans: one value of each side, or the elements of two tuples
// or two lists.
enum class Span : char { pair, tuple, list };

struct Frame {
    int remaining_a;
    int remaining_b;
    Span span;
};

struct SequenceKind {
    Span span;
    Kind kind;
    PyObject* const* type_name;
    const char* det_step;
};

const SequenceKind tuple_kind = {Span::tuple, Kind::tuple, &tuple_name,
                                 "orvex.ordinex.Ordinex._det_tuple"};
const SequenceKind list_kind = {Span::list, Kind::list, &list_name,
                                "orvex.ordinex.Ordinex._det_list"};

// b's side of _det_tuple and _det_list from b's code on: the answer, or,
// when b holds a sequence of the same kind, a frame in *child for comparing
// the elements.
int det_sequence(const SequenceKind& seq, int t_len, char code, UnpackerObject* b, Frame* child)
{
    if (kind_of(code) == seq.kind) {
        int b_len = parcel::read_count(code, b);
        if (failed(b_len))
            return ORDINEX_FAIL(seq.det_step);
        *child = Frame{t_len, b_len, seq.span};
        return 0;
    }
    int result = unlike_kinds(seq.kind, *seq.type_name, code);
    return failed(result) ? ORDINEX_FAIL(seq.det_step) : result;
}

// Frames of the sequences around the one being compared.
using FrameStack = pyglue::Stack<Frame>;

// Stage 1 for the next pair of values: reads a's code and payload and hands
// over to the det_* step of its kind. b's code is taken here once (None
// decides before any payload is read) and handed to that step. A tuple or
// list that meets one of its own kind is not compared here: *child gets the
// frame to walk into.
int dispatch(OrdinexObject* self, UnpackerObject* a, UnpackerObject* b, Frame* child)
{
    char a_code, b_code;
    if (!take_code(a, &a_code) || !take_code(b, &b_code))
        return -1;
    const Kind a_kind = kind_of(a_code);
    if (a_kind == Kind::none)
        return kind_of(b_code) == Kind::none ? 0 : -1;
    if (kind_of(b_code) == Kind::none)
        return 1;
    switch (a_kind) {
    case Kind::boolean:
    case Kind::integer: {
        int value = parcel::read_int(a_code, a);
        return failed(value) ? -1 : det_int(self, value, b_code, b);
    }
    case Kind::long_integer: {
        Ref value = Ref::steal(parcel::load_long(a_code, a));
        return value ? det_long(self, value.get(), b_code, b) : -1;
    }
    case Kind::floating: {
        double value;
        return load_double(a, &value) ? det_float(self, value, b_code, b) : -1;
    }
    case Kind::string: {
        const char* s;
        int s_len;
        return parcel::read_str(a_code, a, &s, &s_len) ? det_string(self, s, s_len, b_code, b) : -1;
    }
    case Kind::tuple:
    case Kind::list: {
        int t_len = parcel::read_count(a_code, a);
        if (failed(t_len))
            return -1;
        return det_sequence(a_kind == Kind::tuple ? tuple_kind : list_kind, t_len, b_code, b, child);
    }
    case Kind::dict:
        return det_dict(self, a_code, a, b_code, b);
    case Kind::user:
        return det_user(b_code);
    default:
        parcel::raise_unpack_key_error(a_code);
        return -1;
    }
}

void trace_frame(Span span)
{
    switch (span) {
    case Span::pair: PYGLUE_TRACE("orvex.ordinex.Ordinex._cmp"); break;
    case Span::tuple: PYGLUE_TRACE("orvex.ordinex.Ordinex._cmp_tuple"); break;
    case Span::list: PYGLUE_TRACE("orvex.ordinex.Ordinex._cmp_list"); break;
    }
}

// A failure at any depth names the failing pair's dispatch, the innermost
// sequence and the walk's own entry: a bounded traceback even a million
// levels down.
int trace_failure(const Frame& current, const FrameStack& outer)
{
    if (current.span != Span::pair) {
        trace_frame(Span::pair);
        trace_frame(current.span);
    }
    if (!outer.empty())
        trace_frame(outer.bottom().span);
    else if (current.span == Span::pair)
        trace_frame(Span::pair);
    return -1;
}

// Compares the pairs that `origin` stands for (one value pair, or the
// elements of two sequences), descending into nested sequences as frames.
// The first non-zero answer at any depth is the answer of the whole walk.
// The innermost frame stays in locals; only the frames around it are stacked.
int walk(OrdinexObject* self, UnpackerObject* a, UnpackerObject* b, const Frame& origin)
{
    FrameStack outer;
    Frame current = origin;
    for (;;) {
        if (current.remaining_a <= 0 || current.remaining_b <= 0) {
            // Common elements equal: the shorter sequence is the smaller.
            int result = compare_ints(current.remaining_a, current.remaining_b);
            if (result != 0 || outer.empty())
                return result;
            current = outer.top();
            outer.pop();
            continue;
        }
        --current.remaining_a;
        --current.remaining_b;
        Frame child{0, 0, Span::pair};
        int result = dispatch(self, a, b, &child);
        if (child.span != Span::pair) {
            if (!outer.push(current))
                return trace_failure(current, outer);
            current = child;
        } else if (result != 0) {
            return failed(result) ? trace_failure(current, outer) : result;
        }
    }
}

// Stage 1 entry and the sequence slots of the table.

int slot_cmp_values(OrdinexObject* self, UnpackerObject* a, UnpackerObject* b)
{
    return walk(self, a, b, Frame{1, 1, Span::pair});
}

int slot_cmp_tuple(OrdinexObject* self, int a_len, UnpackerObject* a, int b_len, UnpackerObject* b)
{
    return walk(self, a, b, Frame{a_len, b_len, Span::tuple});
}

int slot_cmp_list(OrdinexObject* self, int a_len, UnpackerObject* a, int b_len, UnpackerObject* b)
{
    return walk(self, a, b, Frame{a_len, b_len, Span::list});
}

int slot_det_sequence(OrdinexObject* self, const SequenceKind& seq, int t_len, UnpackerObject* a,
                      UnpackerObject* b)
{
    char code;
    if (!take_code(b, &code))
        return ORDINEX_FAIL(seq.det_step);
    Frame child{0, 0, Span::pair};
    int result = det_sequence(seq, t_len, code, b, &child);
    if (child.span == Span::pair)
        return result;
    result = walk(self, a, b, child);
    return failed(result) ? ORDINEX_FAIL(seq.det_step) : result;
}

int slot_det_tuple(OrdinexObject* self, int t_len, UnpackerObject* a, UnpackerObject* b)
{
    return slot_det_sequence(self, tuple_kind, t_len, a, b);
}

int slot_det_list(OrdinexObject* self, int t_len, UnpackerObject* a, UnpackerObject* b)
{
    return slot_det_sequence(self, list_kind, t_len, a, b);
}

// The entries: lease an instance, bind its two readers, then compare their
// first values.

int compare_loaded(OrdinexObject* self, PyObject* loaded_a, PyObject* loaded_b, int case_sensitive)
{
    Ref bound_a = Ref::steal(loaded_a);
    Ref bound_b = Ref::steal(loaded_b);
    if (!bound_a || !bound_b)
        return -1;
    self->_case_sensitive = case_sensitive;
    return slot_cmp_values(self, self->u_a, self->u_b);
}

int slot_cmp_c_str(OrdinexObject* self, const char* a, int a_len, const char* b, int b_len,
                   int case_sensitive)
{
    return pyglue::run_leased(self, fresh_ordinex, PYGLUE_SITE("orvex.ordinex.Ordinex.cmp_c_str"),
                              [&](OrdinexObject* o) {
                                  return compare_bytes(o, a, a_len, b, b_len, case_sensitive);
                              });
}

OrdinexVTable ordinex_vtable = {
    slot_cmp,         slot_cmp_c_str,  slot_cmp_values, slot_det_int,   slot_det_long,
    slot_det_float,   slot_det_string, slot_det_tuple,  slot_det_list,  slot_det_dict,
    slot_det_user,    slot_cmp_int,    slot_cmp_long,   slot_cmp_float, slot_cmp_string,
    slot_cmp_tuple,   slot_cmp_list,   slot_cmp_dict,
};

// The Ordinex type.

const char ordinex_doc[] =
    "Parcel comparison object.\n\n    You should never need to create one of these. The "
    "module-level `cmp` and\n    `case_cmp` functions use a shared instance.\n\n    Every "
    "comparison goes through these stages:\n\n    1) Unpack A.\n    2) Determine how to "
    "compare against B.\n    2a) Optionally unpack B.\n    3) Do the actual comparison.\n\n"
    "    Steps are skipped where there is nothing to unpack (None, booleans, empty\n"
    "    containers). Once a difference is found inside a container, the comparison of\n"
    "    that container is aborted, and the offset of the readers is not to be relied\n"
    "    upon.\n    ";

void set_reader(UnpackerObject** field, PyObject* reader)
{
    Ref old = Ref::steal(reinterpret_cast<PyObject*>(*field));
    *field = reinterpret_cast<UnpackerObject*>(reader);
}

// Arguments are accepted and ignored: the instance needs nothing but its readers.
PyObject* ordinex_new(PyTypeObject* type, PyObject*, PyObject*)
{
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self)
        return nullptr;
    auto* o = reinterpret_cast<OrdinexObject*>(self.get());
    o->vtab = &ordinex_vtable;
    set_reader(&o->u_a, Ref::borrow(Py_None).release());
    set_reader(&o->u_b, Ref::borrow(Py_None).release());
    PyObject* unpacker = reinterpret_cast<PyObject*>(reader_types.unpacker_type);
    Ref reader = Ref::steal(PyObject_CallObject(unpacker, nullptr));
    if (!reader)
        return nullptr;
    set_reader(&o->u_a, reader.release());
    reader = Ref::steal(PyObject_CallObject(unpacker, nullptr));
    if (!reader)
        return nullptr;
    set_reader(&o->u_b, reader.release());
    return self.release();
}

int ordinex_traverse(PyObject* self, visitproc visit, void* arg)
{
    auto* o = reinterpret_cast<OrdinexObject*>(self);
    Py_VISIT(o->u_a);
    Py_VISIT(o->u_b);
    return 0;
}

int ordinex_clear(PyObject* self)
{
    auto* o = reinterpret_cast<OrdinexObject*>(self);
    set_reader(&o->u_a, Ref::borrow(Py_None).release());
    set_reader(&o->u_b, Ref::borrow(Py_None).release());
    return 0;
}

void ordinex_dealloc(PyObject* self)
{
    PyObject_GC_UnTrack(self);
    auto* o = reinterpret_cast<OrdinexObject*>(self);
    set_reader(&o->u_a, nullptr);
    set_reader(&o->u_b, nullptr);
    Py_TYPE(self)->tp_free(self);
}

PyTypeObject ordinex_type = pyglue::make_type({
    "orvex.ordinex.Ordinex",                   // name
    sizeof(OrdinexObject),                     // basicsize
    Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,  // extra_flags
    ordinex_doc,                               // doc
    ordinex_new,                               // new_func
    ordinex_dealloc,                           // dealloc
    nullptr,                                   // methods
    ordinex_traverse,                          // traverse
    ordinex_clear,                             // clear
});

// Import.

// `_type_map`: Python 2's type name of every code, by which unlike kinds
// order; a module attribute, so that callers may replace it.
bool make_type_map(PyObject* module)
{
    if (!keep(&type_map_name, pyglue::text_intern("_type_map")) ||
        !keep(&str_name, pyglue::text_intern(parcel::type_name(Kind::string))) ||
        !keep(&tuple_name, pyglue::text_intern(parcel::type_name(Kind::tuple))) ||
        !keep(&list_name, pyglue::text_intern(parcel::type_name(Kind::list))) ||
        !keep(&dict_name, pyglue::text_intern(parcel::type_name(Kind::dict))))
        return false;
    Ref type_map = Ref::steal(PyDict_New());
    if (!type_map)
        return false;
    for (const parcel::CodeEntry& entry : parcel::all_codes) {
        const char key[] = {entry.code, '\0'};
        Ref name = Ref::steal(pyglue::text_intern(parcel::type_name(entry.info.kind)));
        if (!name || PyDict_SetItemString(type_map.get(), key, name.get()) < 0)
            return false;
    }
    return PyObject_SetAttr(module, type_map_name, type_map.get()) == 0;
}

}  // namespace

namespace ordinex {

bool take_code(UnpackerObject* u, char* code)
{
    const char* p = unpacker_vtable->_look(u, 1);
    if (p)
        *code = *p;
    return p != nullptr;
}

PyObject* fresh_ordinex()
{
    return ordinex_new(&ordinex_type, nullptr, nullptr);
}

int compare_bytes(OrdinexObject* self, const char* a, int a_len, const char* b, int b_len,
                  int case_sensitive)
{
    PyObject* loaded_a = unpacker_vtable->load_c_str(self->u_a, a, a_len);
    PyObject* loaded_b = loaded_a ? unpacker_vtable->load_c_str(self->u_b, b, b_len) : nullptr;
    return compare_loaded(self, loaded_a, loaded_b, case_sensitive);
}

int slot_cmp(OrdinexObject* self, PyObject* a, PyObject* b, int case_sensitive)
{
    return pyglue::run_leased(self, fresh_ordinex, PYGLUE_SITE("orvex.ordinex.Ordinex.cmp"),
                              [&](OrdinexObject* o) {
                                  PyObject* loaded_a = unpacker_vtable->load(o->u_a, a);
                                  PyObject* loaded_b = loaded_a ? unpacker_vtable->load(o->u_b, b)
                                                                : nullptr;
                                  return compare_loaded(o, loaded_a, loaded_b, case_sensitive);
                              });
}

bool init_comparer(PyObject* module)
{
    if (!keep(&assertion_error, pyglue::get_builtin("AssertionError")))
        return false;
    if (!_ordinex_singleton)
        _ordinex_singleton = Ref::borrow(Py_None).release();
    if (!pyglue::add_type(module, "Ordinex", &ordinex_type, &ordinex_vtable) ||
        !parcel::import_reader_types(reader_types) || !make_type_map(module))
        return false;
    unpacker_vtable = reader_types.unpacker_vtable;
    PyObject* type = reinterpret_cast<PyObject*>(&ordinex_type);
    return _ordinex_singleton != Py_None || keep(&_ordinex_singleton, PyObject_CallObject(type, nullptr));
}

}  // namespace ordinex
