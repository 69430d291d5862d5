// Instance layouts and operation tables of orvex.parcel's Packer and Unpacker.
// Modules that read parcels natively include this header, check the instance
// sizes at import and call the reader through its published table.
#pragma once
#include <Python.h>

#include <array>
#include <cstddef>

#include "pyglue/compat.h"
#include "pyglue/errors.h"
#include "pyglue/imports.h"
#include "pyglue/ref.h"

namespace parcel {

// No value sits inside more containers than this, in either direction: far
// beyond any real record, and a bound for what the native modules that walk
// parcels must be ready for.
constexpr int max_depth = 500;

// The type codes. A family's short form has a 1-byte length or count, its
// long form a 4-byte one; the packer picks the smallest form that fits.
namespace code {
constexpr char none = 'N';
constexpr char false_value = '0';
constexpr char true_value = '1';
constexpr char int8 = 'i';   // 0 .. 255
constexpr char int16 = 'I';  // signed
constexpr char int32 = 'l';  // signed
constexpr char short_long = 'L';
constexpr char long_long = 'M';
constexpr char float64 = 'f';
constexpr char empty_str = '\'';
constexpr char short_str = 's';
constexpr char long_str = 'S';
constexpr char empty_tuple = ')';
constexpr char short_tuple = 't';
constexpr char long_tuple = 'T';
constexpr char empty_list = ']';
constexpr char short_list = 'c';
constexpr char long_list = 'C';
constexpr char empty_dict = '}';
constexpr char short_dict = 'd';
constexpr char long_dict = 'D';
constexpr char user = 'X';  // 4-byte length, then a pickle
}  // namespace code

// What a code's value is: the interpreter's kinds, as they order.
enum class Kind : unsigned char {
    unknown,  // no such code
    none,
    boolean,
    integer,
    long_integer,
    floating,
    string,
    tuple,
    list,
    dict,
    user,
};

// What follows a code, before any elements.
enum class Form : unsigned char {
    bare,   // nothing: the code is the whole value, or an empty container
    byte,   // 1 byte, unsigned: an int, or a length or count
    half,   // 2 bytes, signed: an int
    word,   // 4 bytes, signed: an int, or a length or count
    eight,  // 8 bytes: a double
};

struct CodeInfo {
    Kind kind = Kind::unknown;
    Form form = Form::bare;
};

struct CodeEntry {
    char code;
    CodeInfo info;
};

// Every code the format has, with its kind and form.
constexpr CodeEntry all_codes[] = {
    {code::none, {Kind::none, Form::bare}},
    {code::false_value, {Kind::boolean, Form::bare}},
    {code::true_value, {Kind::boolean, Form::bare}},
    {code::int8, {Kind::integer, Form::byte}},
    {code::int16, {Kind::integer, Form::half}},
    {code::int32, {Kind::integer, Form::word}},
    {code::short_long, {Kind::long_integer, Form::byte}},
    {code::long_long, {Kind::long_integer, Form::word}},
    {code::float64, {Kind::floating, Form::eight}},
    {code::empty_str, {Kind::string, Form::bare}},
    {code::short_str, {Kind::string, Form::byte}},
    {code::long_str, {Kind::string, Form::word}},
    {code::empty_tuple, {Kind::tuple, Form::bare}},
    {code::short_tuple, {Kind::tuple, Form::byte}},
    {code::long_tuple, {Kind::tuple, Form::word}},
    {code::empty_list, {Kind::list, Form::bare}},
    {code::short_list, {Kind::list, Form::byte}},
    {code::long_list, {Kind::list, Form::word}},
    {code::empty_dict, {Kind::dict, Form::bare}},
    {code::short_dict, {Kind::dict, Form::byte}},
    {code::long_dict, {Kind::dict, Form::word}},
    {code::user, {Kind::user, Form::word}},
};

namespace detail {

constexpr std::array<CodeInfo, 256> make_code_table()
{
    std::array<CodeInfo, 256> table{};
    for (const CodeEntry& entry : all_codes)
        table[static_cast<unsigned char>(entry.code)] = entry.info;
    return table;
}

constexpr std::array<CodeInfo, 256> code_table = make_code_table();

}  // namespace detail

constexpr CodeInfo describe(char c)
{
    return detail::code_table[static_cast<unsigned char>(c)];
}

constexpr Kind kind_of(char c)
{
    return describe(c).kind;
}

constexpr bool is_number(Kind kind)
{
    return kind == Kind::boolean || kind == Kind::integer || kind == Kind::long_integer ||
           kind == Kind::floating;
}

constexpr bool is_sequence(Kind kind)
{
    return kind == Kind::tuple || kind == Kind::list;
}

// The interpreter's order of kinds: None is the least, numbers come next,
// and every other kind after them (those order among themselves by type
// name, which a caller looks up). A code nobody knows ranks with the last.
constexpr int rank(Kind kind)
{
    return kind == Kind::none ? 0 : is_number(kind) ? 1 : 2;
}

// -1 or 1 where the ranks of two kinds decide, 0 where they do not.
constexpr int rank_order(Kind a, Kind b)
{
    return rank(a) < rank(b) ? -1 : rank(a) > rank(b);
}

// Python 2's name of each kind, by which unlike kinds order; a user object's
// is empty, so that it orders before every other kind's.
constexpr const char* type_name(Kind kind)
{
    switch (kind) {
    case Kind::none: return "None";
    case Kind::boolean: return "bool";
    case Kind::integer: return "int";
    case Kind::long_integer: return "long";
    case Kind::floating: return "float";
    case Kind::string: return "str";
    case Kind::tuple: return "tuple";
    case Kind::list: return "list";
    case Kind::dict: return "dict";
    case Kind::user: return "";
    case Kind::unknown: break;
    }
    return nullptr;
}

// The codes of a family by form: empty, short (1-byte count), long (4-byte).
struct Family {
    char empty, short_form, long_form;
};

constexpr Family string_family{code::empty_str, code::short_str, code::long_str};
constexpr Family tuple_family{code::empty_tuple, code::short_tuple, code::long_tuple};
constexpr Family list_family{code::empty_list, code::short_list, code::long_list};
constexpr Family dict_family{code::empty_dict, code::short_dict, code::long_dict};

// No code has two entries, which would leave the table with the last.
constexpr bool codes_are_distinct()
{
    constexpr std::size_t n = sizeof all_codes / sizeof all_codes[0];
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i + 1; j < n; ++j) {
            if (all_codes[i].code == all_codes[j].code)
                return false;
        }
    }
    return true;
}
static_assert(codes_are_distinct(), "a code is listed twice");

struct UnpackerObject;
struct PackerObject;

// Result conventions: int readers give -1 with an exception set on failure
// (-1 without one is a value); object loaders give null on failure; string
// readers fail whenever they give -1.
struct UnpackerVTable {
    // Bind the reader to a parcel; the next byte is the top value's code.
    PyObject* (*load)(UnpackerObject* self, PyObject* s);
    // The bytes must outlive the reader's use of them.
    PyObject* (*load_c_str)(UnpackerObject* self, const char* s, int len);
    const char* (*_look)(UnpackerObject* self, int n);
    const char* (*_peek)(UnpackerObject* self, int n);
    int (*_read_short_int)(UnpackerObject* self);
    int (*_read_medium_int)(UnpackerObject* self);
    int (*_read_int32)(UnpackerObject* self);
    PyObject* (*_load_short_long)(UnpackerObject* self);
    PyObject* (*_load_long_long)(UnpackerObject* self);
    PyObject* (*_load_float)(UnpackerObject* self);
    int (*_read_short_string)(UnpackerObject* self, const char** s, int* len);
    int (*_read_long_string)(UnpackerObject* self, const char** s, int* len);
    PyObject* (*_load_dict)(UnpackerObject* self, int n);
    // Decodes the next whole value (any code) into an object.
    PyObject* (*_load_value)(UnpackerObject* self);
};

struct UnpackerObject {
    PyObject_HEAD
    UnpackerVTable* vtab;
    PyObject* _obj;  // the loaded parcel string, held while bound (None otherwise)
    const char* _p;
    int _str_len;
    int _index;
};

struct PackerVTable {
    // Encodes `value` into a new parcel string.
    PyObject* (*dumps)(PackerObject* self, PyObject* value);
};

struct PackerObject {
    PyObject_HEAD
    PackerVTable* vtab;
    PyObject* _buffer;  // working bytes of the value being packed
    Py_ssize_t _used;
};

// Raises orvex.parcel's exception class `name` called with `args`, the class
// taken from the module at this moment; a failure to take or build it is
// raised instead.
inline void raise_parcel_error(const char* name, PyObject* args)
{
    if (!args)
        return;
    pyglue::Ref module = pyglue::Ref::steal(PyImport_ImportModule("orvex.parcel"));
    if (!module)
        return;
    pyglue::Ref cls = pyglue::Ref::steal(PyObject_GetAttrString(module.get(), name));
    if (cls)
        pyglue::raise_call(cls.get(), args);
}

// Raises UnpackKeyError(code), the code as a signed byte.
inline void raise_unpack_key_error(char code)
{
    pyglue::Ref args = pyglue::Ref::steal(Py_BuildValue("(i)", static_cast<int>(static_cast<signed char>(code))));
    raise_parcel_error("UnpackKeyError", args.get());
}

// The text of the reader's UnpackError for a `what` of `count` elements, of
// at least `min_bytes` each, where only `left` bytes follow `offset`.
inline PyObject* short_count_text(int offset, const char* what, int count, int min_bytes, int left)
{
    return PYGLUE_TEXT_FROM_FORMAT(
        "parcel truncated at offset %d: %s of %d element%s needs at least %ld bytes, found %d", offset,
        what, count, count == 1 ? "" : "s", static_cast<long>(count) * min_bytes, left);
}

// The text of the reader's UnpackError for a value that opens a container
// deeper than max_depth at `offset`.
inline PyObject* too_deep_text(int offset)
{
    return PYGLUE_TEXT_FROM_FORMAT("parcel nested deeper than %d levels at offset %d", max_depth, offset);
}

// The 4-byte count of a `T`, `C` or `D` value. It is signed on the wire, and a
// negative count is refused with the reader's own error, as unpack refuses it.
inline int read_count32(UnpackerObject* u)
{
    int count = u->vtab->_read_int32(u);
    if (count >= 0 || PyErr_Occurred())
        return count;
    pyglue::Ref args = pyglue::Ref::steal(Py_BuildValue(
        "(N)", PYGLUE_TEXT_FROM_FORMAT("negative count %d at offset %d", count, u->_index - 4)));
    raise_parcel_error("UnpackError", args.get());
    return -1;
}

// Payload readers for walkers that go by the code table, each called with
// the code already taken and its reader just after it.

// The int a boolean or int code holds; -1 with an exception set on failure.
inline int read_int(char c, UnpackerObject* u)
{
    switch (describe(c).form) {
    case Form::bare: return c == code::true_value;
    case Form::byte: return u->vtab->_read_short_int(u);
    case Form::half: return u->vtab->_read_medium_int(u);
    default: return u->vtab->_read_int32(u);
    }
}

// The long a long code holds, or null.
inline PyObject* load_long(char c, UnpackerObject* u)
{
    return describe(c).form == Form::byte ? u->vtab->_load_short_long(u) : u->vtab->_load_long_long(u);
}

// The bytes of a string code, in place; false on failure.
inline bool read_str(char c, UnpackerObject* u, const char** s, int* len)
{
    switch (describe(c).form) {
    case Form::byte: return u->vtab->_read_short_string(u, s, len) != -1;
    case Form::word: return u->vtab->_read_long_string(u, s, len) != -1;
    default:
        *s = "";
        *len = 0;
        return true;
    }
}

// The element or entry count of a container code (an empty one has none);
// -1 with an exception set on failure.
inline int read_count(char c, UnpackerObject* u)
{
    switch (describe(c).form) {
    case Form::bare: return 0;
    case Form::byte: return u->vtab->_read_short_int(u);
    default: return read_count32(u);
    }
}

// orvex.parcel's two types with their tables, as a module that reads
// parcels natively keeps them from its import on.
struct ReaderTypes {
    PyTypeObject* packer_type = nullptr;  // checked at import: its layout must match
    PackerVTable* packer_vtable = nullptr;
    PyTypeObject* unpacker_type = nullptr;
    UnpackerVTable* unpacker_vtable = nullptr;
};

// Imports both types, checking their sizes and tables; on failure, an
// exception is set and `types` keeps what it held.
inline bool import_reader_types(ReaderTypes& types)
{
    return pyglue::import_type_with_vtable("orvex.parcel", "Packer", sizeof(PackerObject),
                                           types.packer_type, types.packer_vtable) &&
           pyglue::import_type_with_vtable("orvex.parcel", "Unpacker", sizeof(UnpackerObject),
                                           types.unpacker_type, types.unpacker_vtable);
}

}  // namespace parcel
