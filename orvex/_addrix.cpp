// orvex._addrix: the interpreter's face of the address scanner and the
// MAIL/RCPT argument parsers in addrix_scan.cpp.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <utility>

#include "orvex/addrix_scan.h"
#include "orvex/addrix_bytetext.h"
#include "pyglue/lengths.h"
#include "pyglue/module.h"
#include "pyglue/ref.h"

using pyglue::Ref;

namespace {

const char module_name[] = "orvex._addrix";
// Published as the module's __version__ by init_module.
const char VERSION_STRING[] = "$Revision: #1 $";

// The one text argument. The parsers count in 32 bits, so a longer text is
// refused rather than parsed from a cut length.
bool text_argument(PyObject* args, addrix::ByteText* text, uint32_t* text_len)
{
    // On Python 3 a str argument is parsed as its UTF-8 with surrogateescape, so size counts
    // bytes, not characters.
    if (!text->parse(args))
        return false;
    // An empty result means the byte count does not fit in 32 bits; the error message gives the
    // largest accepted size.
    const auto narrowed = pyglue::to_u32_length(text->size);
    if (!narrowed) {
        PyErr_SetString(PyExc_OverflowError, "string longer than 4294967295 bytes");
        return false;
    }
    *text_len = *narrowed;
    return true;
}

// The parameter list with names and values in the argument's kind.
Ref parameters_result(const addrix::ByteText& text, Ref parameters)
{
    // A null list from a failed parser passes straight through with its exception.
    Ref list = std::move(parameters);
    if (!list)
        return list;
    // Each item is a (name, value) pair; both are converted with text.result, so a str argument
    // gives str names and values and a bytes argument keeps bytes. Any failed conversion drops the
    // whole list and returns null.
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(list.get()); ++k) {
        PyObject* pair = PyList_GET_ITEM(list.get(), k);
        Ref name = text.result(Ref::borrow(PyTuple_GET_ITEM(pair, 0)));
        Ref value = text.result(Ref::borrow(PyTuple_GET_ITEM(pair, 1)));
        Ref converted = Ref::steal(name && value ? PyTuple_Pack(2, name.get(), value.get())
                                                 : nullptr);
        // PyList_SetItem takes the new pair's reference and releases the old pair, which `pair`
        // pointed to.
        if (!converted || PyList_SetItem(list.get(), k, converted.release()) < 0)
            return Ref();
    }
    return list;
}

PyObject* py_parse_address(PyObject*, PyObject* args)
{
    addrix::ByteText addr;
    uint32_t addr_len;
    if (!text_argument(args, &addr, &addr_len))
        return nullptr;
    PyObject *route_out, *user_out, *domain_out;
    uint32_t stop;
    // The three outputs are read only after a non-negative return.
    if (parse_address(addr.data, addr_len, &route_out, &user_out, &domain_out, &stop) < 0)
        return nullptr;
    // Each output is owned from here, so a failed conversion of one still releases the others.
    Ref source_route = addr.result(Ref::steal(route_out));
    Ref user = addr.result(Ref::steal(user_out));
    Ref domain = addr.result(Ref::steal(domain_out));
    if (!source_route || !user || !domain)
        return nullptr;
    // "n": a stop offset past 2**31 stays positive.
    return Py_BuildValue("OOOn", source_route.get(), user.get(), domain.get(),
                         addr.offset(stop));
}
using command_parser = int (*)(const char*, uint32_t, PyObject**, PyObject**, PyObject**,
                               PyObject**);

// Shared by the MAIL and RCPT entries, whose parsers have the same signature and the same four
// results.
PyObject* call_command_parser(command_parser parse, PyObject* args)
{
    addrix::ByteText line;
    uint32_t line_len;
    if (!text_argument(args, &line, &line_len))
        return nullptr;
    // Null to start, so stealing an output the parser never set holds nothing.
    PyObject* out[4] = {nullptr, nullptr, nullptr, nullptr};
    const int rc = parse(line.data, line_len, &out[0], &out[1], &out[2], &out[3]);
    // Owned from here on, so a failure releases whatever the parser made.
    Ref source_route = Ref::steal(out[0]);
    Ref user = Ref::steal(out[1]);
    Ref domain = Ref::steal(out[2]);
    Ref parameters = Ref::steal(out[3]);
    if (rc < 0)
        return nullptr;
    // result passes a null or non-bytes object (such as None) through unchanged.
    source_route = line.result(std::move(source_route));
    user = line.result(std::move(user));
    domain = line.result(std::move(domain));
    parameters = parameters_result(line, std::move(parameters));
    if (!source_route || !user || !domain || !parameters)
        return nullptr;
    // Py_BuildValue adds its own references; the Refs drop theirs on return, which leaves the
    // tuple the only owner.
    return Py_BuildValue("OOOO", source_route.get(), user.get(), domain.get(), parameters.get());
}

PyObject* py_parse_mail_from(PyObject*, PyObject* args)
{
    return call_command_parser(parse_mail_from, args);
}

PyObject* py_parse_rcpt_to(PyObject*, PyObject* args)
{
    return call_command_parser(parse_rcpt_to, args);
}

PyObject* py_unescape_local_part(PyObject*, PyObject* args)
{
    addrix::ByteText local_part;
    uint32_t local_part_len;
    if (!text_argument(args, &local_part, &local_part_len))
        return nullptr;
    // A null from unescape_local_part passes through result, so the caller gets null with the
    // exception set.
    return local_part.result(Ref::steal(unescape_local_part(local_part.data, local_part_len))).release();
}

// Appended to the docstrings of both command parsers.
#define RESULT_LINES                                              \
    "<source_route> - The source routing information\n"          \
    "<user> - Username of the email address\n"                    \
    "<domain> - Domain of the email address\n"                    \
    "<parameters> - List of (name/value) tuples of SMTP params"

// METH_VARARGS hands each entry the argument tuple that ByteText::parse reads; the all-null entry
// ends the table.
PyMethodDef module_methods[] = {
    {"parse_address", py_parse_address, METH_VARARGS,
     "parse_address(str) -> (source_route, user, domain, stop_offset)\n"
     "Finds the email address in the given string."},
    {"parse_mail_from", py_parse_mail_from, METH_VARARGS,
     "parse_mail_from(str) -> (source_route, user, domain, parameters)\n"
     "Parses an SMTP mail from line.\n"
     "Assumes str starts with FROM:\n" RESULT_LINES},
    {"parse_rcpt_to", py_parse_rcpt_to, METH_VARARGS,
     "parse_rcpt_to(str) -> (source_route, user, domain, parameters)\n" RESULT_LINES},
    {"unescape_local_part", py_unescape_local_part, METH_VARARGS,
     "unescape_local_part(local_part) -> unescaped_str\n"
     "This will unescape the local part of an email address, removing quotes and\n"
     "backslash escape characters."},
    {nullptr, nullptr, 0, nullptr},
};

const char module_doc[] =
    "Native implementation of a loose RFC 2821 address parser: it finds the\n"
    "address in a string and splits SMTP MAIL FROM and RCPT TO arguments.\n"
    "The pure-script module addrix describes the parser in more detail.";

// A null version makes add_object return false, since the failure that made it is already set.
bool init_module(PyObject* module)
{
    Ref version = Ref::steal(pyglue::text_from_string(VERSION_STRING));
    return pyglue::add_object(module, "__version__", version.get());
}

// Static, since Python 3 keeps pointers into the definition for the module's life.
pyglue::ModuleDef module_def(module_name, module_doc, module_methods);

}  // namespace

// Expands to the init function, which runs the version check, creates the module, then
// init_module.
PYGLUE_MODULE(_addrix, module_def, init_module)
