// orvex.ordinex's sorting: key objects for the interpreter's sorts, and a
// native sort. Both compare natively, with no call, tuple or int object per
// comparison: by the parcels' leads where those settle it, else through the
// comparer.
#include <Python.h>

#include <structmember.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "orvex/ordinex_compare.h"
#include "orvex/ordinex_runsort.h"
#include "orvex/ordinex_sort.h"
#include "pyglue/args.h"
#include "pyglue/compat.h"
#include "pyglue/lease.h"
#include "pyglue/lengths.h"
#include "pyglue/module.h"
#include "pyglue/ref.h"
#include "pyglue/traceback.h"
#include "pyglue/type.h"

using namespace ordinex;
using parcel::Kind;
using pyglue::Ref;

namespace {

// Whether the interpreter's list sort also checks the run stack one entry
// deeper (2.7.10 on), read from the running interpreter at import.
bool deep_run_invariant;

void read_sort_flavour()
{
    int major = 0, minor = 0, micro = 0;
    std::sscanf(Py_GetVersion(), "%d.%d.%d", &major, &minor, &micro);
    deep_run_invariant = major > 2 || (major == 2 && (minor > 7 || (minor == 7 && micro >= 10)));
}

// Parcels are compared by the bytes of the str, taken at each comparison
// without another check. Anything else gets the reader's own refusal: the
// error cmp raises for it.
bool check_parcel(PyObject* item)
{
    if (PyBytes_Check(item) && pyglue::to_int_length(PyBytes_GET_SIZE(item)))
        return true;
    pyglue::Lease<OrdinexObject> lease(singleton(), fresh_ordinex);
    if (!lease)
        return false;
    Ref bound = Ref::steal(reader_types.unpacker_vtable->load(lease.get()->u_a, item));
    if (bound)
        PyErr_Format(PyExc_TypeError, "a parcel must be str, not %.200s", Py_TYPE(item)->tp_name);
    return false;
}

// Two parcels that passed check_parcel.
int compare_parcels(OrdinexObject* self, PyObject* a, PyObject* b, int case_sensitive)
{
    return compare_bytes(self, PyBytes_AS_STRING(a), static_cast<int>(PyBytes_GET_SIZE(a)),
                         PyBytes_AS_STRING(b), static_cast<int>(PyBytes_GET_SIZE(b)),
                         case_sensitive);
}

// What the comparer reads first from a parcel, read once per parcel: a
// leading str or int, either the whole value or the first element of a
// top-level tuple or list (with that sequence's count). Two leads settle most
// comparisons of records (first fields that differ, an empty sequence)
// without binding a reader. They settle only what the comparer would answer
// after the same reads and by the same rules (_cmp_int, my_strcasecmp, the
// count rule); everything else, any meeting of two kinds above all (ordered
// by the replaceable _type_map), is left to the comparer.
struct Lead {
    static constexpr int head_size = 16;

    Kind container = Kind::unknown;  // unknown: the scalar is the whole value
    char scalar = 0;              // 's': a str, 'i': an int, 0: nothing known
    int count = 0;                // elements of the tuple or list
    int number = 0;               // the int, or the length of the str
    const char* bytes = nullptr;  // the str, in place in the parcel
    char head[head_size] = {};    // its first bytes: most strs differ there, and
                                  // comparing them here spares a visit to the parcel
    uint64_t head_order = 0;      // head[0..7] as a big-endian number
};

constexpr int unsettled = 2;

// my_strcasecmp of the two strs: the heads settle any difference in the
// bytes they hold (the first difference decides, wherever it is); only
// equal heads need the whole strs. Byte for byte, the first eight bytes
// compare as one number: where a str ends, its zero padding is less than
// the other's byte there, as the shorter str is the less.
inline int compare_lead_strs(const Lead& a, const Lead& b, int case_sensitive)
{
    if (case_sensitive && a.head_order != b.head_order)
        return a.head_order < b.head_order ? -1 : 1;
    int k = std::min(std::min(a.number, b.number), Lead::head_size);
    int result = my_strcasecmp(a.head, k, b.head, k, case_sensitive);
    return result != 0 ? result : my_strcasecmp(a.bytes, a.number, b.bytes, b.number, case_sensitive);
}

// The comparer's answer if the two leads settle it, else `unsettled`.
inline int compare_leads(const Lead& a, const Lead& b, int case_sensitive)
{
    if (a.container != b.container)
        return unsettled;
    if (a.container != Kind::unknown && (a.count == 0 || b.count == 0))
        return a.count < b.count ? -1 : a.count > b.count;
    if (!a.scalar || a.scalar != b.scalar)
        return unsettled;
    int result = a.scalar == 's' ? compare_lead_strs(a, b, case_sensitive)
                                 : compare_ints(a.number, b.number);
    // Equal first elements leave the rest of the sequences to compare.
    return result != 0 || a.container == Kind::unknown ? result : unsettled;
}

// The scalar of `code` (taken from u), if it is a str or an int.
bool read_lead_scalar(char code, UnpackerObject* u, Lead* lead)
{
    switch (parcel::kind_of(code)) {
    case Kind::boolean:
    case Kind::integer:
        lead->number = parcel::read_int(code, u);
        lead->scalar = 'i';
        return !failed(lead->number);
    case Kind::string:
        lead->scalar = 's';
        if (!parcel::read_str(code, u, &lead->bytes, &lead->number))
            return false;
        std::memcpy(lead->head, lead->bytes, std::min(lead->number, Lead::head_size));
        for (int i = 0; i < 8; ++i)
            lead->head_order = lead->head_order << 8 | static_cast<unsigned char>(lead->head[i]);
        return true;
    default:
        return true;
    }
}

// A parcel whose start cannot be read gets an empty lead: the comparer
// meets the error if and when the parcel is compared.
Lead read_lead(UnpackerObject* u, PyObject* parcel)
{
    Lead lead;
    Ref bound = Ref::steal(reader_types.unpacker_vtable->load_c_str(u, PyBytes_AS_STRING(parcel),
                                                  static_cast<int>(PyBytes_GET_SIZE(parcel))));
    char code;
    bool read = bound && take_code(u, &code);
    if (read && parcel::is_sequence(parcel::kind_of(code))) {
        lead.container = parcel::kind_of(code);
        lead.count = parcel::read_count(code, u);
        read = !failed(lead.count) && (lead.count == 0 || take_code(u, &code));
    }
    if (read && (lead.container == Kind::unknown || lead.count > 0))
        read = read_lead_scalar(code, u, &lead);
    if (read)
        return lead;
    PyErr_Clear();
    return Lead();
}

// A parcel with its lead: what keys hold and sorts order.
struct Ranked {
    PyObject* parcel;  // borrowed or owned, as the holder says
    Lead lead;
};

// Checks the parcel and reads its lead with a reader of `reader_owner`.
bool rank(OrdinexObject* reader_owner, PyObject* parcel, Ranked* out)
{
    if (!check_parcel(parcel))
        return false;
    out->parcel = parcel;
    out->lead = read_lead(reader_owner->u_a, parcel);
    return true;
}

// Key objects. A key holds its parcel; its type says the case flag.

struct SortKeyObject {
    PyObject_HEAD
    Ranked ranked;  // owns the parcel
};

extern PyTypeObject sort_key_type;       // orders as cmp
extern PyTypeObject case_sort_key_type;  // orders as case_cmp

const Ranked& key_ranked(PyObject* key)
{
    return reinterpret_cast<SortKeyObject*>(key)->ranked;
}

void trace_key_failure(PyObject* key, int op)
{
    static const char* const op_names[] = {"__lt__", "__le__", "__eq__",
                                           "__ne__", "__gt__", "__ge__"};
    std::string step = std::string(Py_TYPE(key)->tp_name) + "." + op_names[op];
    pyglue::add_traceback(step.c_str(), __FILE__, __LINE__);
}

// `a` is always a key: the interpreter calls this slot of the left operand,
// or of the right one with the operands swapped.
PyObject* key_richcompare(PyObject* a, PyObject* b, int op)
{
    if (Py_TYPE(b) != Py_TYPE(a)) {
        PyErr_Format(PyExc_TypeError, "can't compare %.100s with %.100s", Py_TYPE(a)->tp_name,
                     Py_TYPE(b)->tp_name);
        return nullptr;
    }
    int case_sensitive = Py_TYPE(a) == &sort_key_type;
    const Ranked& x = key_ranked(a);
    const Ranked& y = key_ranked(b);
    int result = compare_leads(x.lead, y.lead, case_sensitive);
    if (result == unsettled) {
        pyglue::Lease<OrdinexObject> lease(singleton(), fresh_ordinex);
        result = lease ? compare_parcels(lease.get(), x.parcel, y.parcel, case_sensitive) : -1;
    }
    if (failed(result)) {
        trace_key_failure(a, op);
        return nullptr;
    }
    return PyBool_FromLong(holds(op, result));
}

PyObject* key_repr(PyObject* self)
{
    Ref parcel_repr = Ref::steal(PyObject_Repr(key_ranked(self).parcel));
    if (!parcel_repr)
        return nullptr;
    const char* maker = Py_TYPE(self) == &sort_key_type ? "sort_key" : "case_sort_key";
    const char* parcel_text = pyglue::text_as_utf8(parcel_repr.get());
    return parcel_text ? PYGLUE_TEXT_FROM_FORMAT("%s(%s)", maker, parcel_text) : nullptr;
}

// A parcel of a str subclass can lead back to its key (through its
// __dict__), so the collector must see that edge; a plain str cannot, and
// keys of plain strs stay untracked.
int key_traverse(PyObject* self, visitproc visit, void* arg)
{
    Py_VISIT(key_ranked(self).parcel);
    return 0;
}

void key_dealloc(PyObject* self)
{
    PyObject_GC_UnTrack(self);
    Ref parcel = Ref::steal(key_ranked(self).parcel);
    Py_TYPE(self)->tp_free(self);
}

PyObject* make_key(PyTypeObject* type, PyObject* parcel)
{
    Ranked ranked;
    {
        pyglue::Lease<OrdinexObject> lease(singleton(), fresh_ordinex);
        if (!lease || !rank(lease.get(), parcel, &ranked))
            return nullptr;
    }
    SortKeyObject* key = PyObject_GC_New(SortKeyObject, type);
    if (!key)
        return nullptr;
    key->ranked = ranked;
    Py_INCREF(parcel);
    if (!PyBytes_CheckExact(parcel))
        PyObject_GC_Track(key);
    return reinterpret_cast<PyObject*>(key);
}

PyMemberDef key_members[] = {
    {const_cast<char*>("parcel"), T_OBJECT, offsetof(SortKeyObject, ranked.parcel), READONLY,
     const_cast<char*>("The parcel string this key orders.")},
    {nullptr, 0, 0, 0, nullptr},
};

// Not hashable: equal keys may hold different bytes.
PyTypeObject key_type(const char* name, const char* doc)
{
    return pyglue::make_type({
        name,                         // name
        sizeof(SortKeyObject),        // basicsize
        Py_TPFLAGS_HAVE_GC,           // extra_flags
        doc,                          // doc
        nullptr,                      // new_func
        key_dealloc,                  // dealloc
        nullptr,                      // methods
        key_traverse,                 // traverse
        nullptr,                      // clear
        key_richcompare,              // richcompare
        PyObject_HashNotImplemented,  // hash
        nullptr,                      // getset
        key_repr,                     // repr
        key_members,                  // members
    });
}

const char sort_key_doc[] =
    "sort_key(parcel) -> key\n\n"
    "A key that orders as cmp orders parcels, for sorted(), min(), max(), heapq\n"
    "and bisect. Keys compare only with keys from sort_key, and are unhashable.";

const char case_sort_key_doc[] =
    "case_sort_key(parcel) -> key\n\n"
    "A key that orders as case_cmp orders parcels. Keys compare only with keys\n"
    "from case_sort_key, and are unhashable.";

PyTypeObject sort_key_type = key_type("orvex.ordinex.SortKey", sort_key_doc);
PyTypeObject case_sort_key_type = key_type("orvex.ordinex.CaseSortKey", case_sort_key_doc);

PyObject* key_of(PyTypeObject* type, const char* qualname, PyObject* parcel)
{
    PyObject* key = make_key(type, parcel);
    if (!key)
        PYGLUE_TRACE(qualname);
    return key;
}

PyObject* py_sort_key(PyObject*, PyObject* parcel)
{
    return key_of(&sort_key_type, "orvex.ordinex.sort_key", parcel);
}

PyObject* py_case_sort_key(PyObject*, PyObject* parcel)
{
    return key_of(&case_sort_key_type, "orvex.ordinex.case_sort_key", parcel);
}

// The native sort.

// "x sorts before y" for the native sort, on the comparer it has leased.
struct RankedOrder {
    OrdinexObject* comparer;
    int case_sensitive;

    int operator()(const Ranked& x, const Ranked& y) const
    {
        int result = compare_leads(x.lead, y.lead, case_sensitive);
        if (result == unsettled)
            result = compare_parcels(comparer, x.parcel, y.parcel, case_sensitive);
        return failed(result) ? -1 : result < 0;
    }
};

PyObject* new_list(const Ranked* order, Py_ssize_t n)
{
    PyObject* list = PyList_New(n);
    if (!list)
        return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_INCREF(order[i].parcel);
        PyList_SET_ITEM(list, i, order[i].parcel);
    }
    return list;
}

// The items are held by a tuple, which nothing that runs meanwhile (a dict
// value's comparison, a __del__, another thread) can change. They are sorted
// with their leads in an array that only this call sees (merges then walk it
// in order instead of hopping between objects), and the list is made at the
// end from that array.
PyObject* sorted_parcels(PyObject* parcels, PyObject* reverse_arg, int case_sensitive)
{
    int reverse = reverse_arg ? PyObject_IsTrue(reverse_arg) : 0;
    if (reverse < 0)
        return nullptr;
    Ref items = Ref::steal(PySequence_Tuple(parcels));
    if (!items)
        return nullptr;
    Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    Growing<Ranked> order;
    if (!order.reserve(static_cast<std::size_t>(n)))
        return nullptr;
    // One lease for the whole sort: code run by a comparison that calls
    // back into the module gets an instance of its own.
    pyglue::Lease<OrdinexObject> lease(singleton(), fresh_ordinex);
    if (!lease)
        return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!rank(lease.get(), PyTuple_GET_ITEM(items.get(), i), &order.data()[i]))
            return nullptr;
    }
    RunSort<Ranked, RankedOrder> sorter(RankedOrder{lease.get(), case_sensitive},
                                         deep_run_invariant);
    if (!sorter.sort(order.data(), n, reverse != 0))
        return nullptr;
    return new_list(order.data(), n);
}

const char* const sort_arg_names[] = {"parcels", "reverse"};

// sort and case_sort: the same sort under the case flag each stands for.
struct SortFunction {
    const char* name;
    const char* qualname;
    int case_sensitive;
};

const char sort_doc[] =
    "sort(parcels, reverse=False) -> new list\n\n"
    "Sort parcel strings the way sorted(parcels, cmp=cmp, reverse=reverse) does:\n"
    "stably, making the same comparisons, but without a Python call for each.";
constexpr SortFunction sort_function{"sort", "orvex.ordinex.sort", 1};

const char case_sort_doc[] =
    "case_sort(parcels, reverse=False) -> new list\n\n"
    "Sort parcel strings the way sorted(parcels, cmp=case_cmp, reverse=reverse)\n"
    "does: stably, making the same comparisons, but without a Python call for each.";
constexpr SortFunction case_sort_function{"case_sort", "orvex.ordinex.case_sort", 0};

template <const SortFunction& function>
PyObject* py_sort(PyObject*, PyObject* args, PyObject* kwds)
{
    PyObject* bound[2];
    pyglue::Binding binding;
    PyObject* result = binding.bind(function.name, args, kwds, sort_arg_names, 1, 2, bound)
                           ? sorted_parcels(bound[0], bound[1], function.case_sensitive)
                           : nullptr;
    if (!result)
        PYGLUE_TRACE(function.qualname);
    return result;
}

}  // namespace

namespace ordinex {

PyMethodDef sort_methods[] = {
    {"sort", pyglue::kw_method(py_sort<sort_function>), METH_VARARGS | METH_KEYWORDS, sort_doc},
    {"case_sort", pyglue::kw_method(py_sort<case_sort_function>), METH_VARARGS | METH_KEYWORDS,
     case_sort_doc},
    {"sort_key", py_sort_key, METH_O, sort_key_doc},
    {"case_sort_key", py_case_sort_key, METH_O, case_sort_key_doc},
    {nullptr, nullptr, 0, nullptr},
};

bool init_sorting(PyObject* module)
{
    read_sort_flavour();
    return pyglue::add_type(module, "SortKey", &sort_key_type) &&
           pyglue::add_type(module, "CaseSortKey", &case_sort_key_type);
}

}  // namespace ordinex
