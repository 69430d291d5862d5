// cipherel's Fernet and MultiFernet: the interpreter's side of the token
// format in py_fernet.h, and the exception InvalidToken. An object holds its
// keys from construction on and never changes, so one object serves any
// number of threads; from RELEASE_LOCK_FROM bytes up the core runs with the
// interpreter lock released. Every InvalidToken is raised at one place with
// no message, whichever check the token failed.
#include <Python.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "py_fernet.h"
#include "pyencryption/cipherel.h"
#include "pyencryption/fernet.h"
#include "pyglue/args.h"
#include "pyglue/compat.h"
#include "pyglue/module.h"
#include "pyglue/ref.h"
#include "pyglue/traceback.h"
#include "pyglue/type.h"

using namespace cipherel;
using pyglue::keep;
using pyglue::Ref;

namespace {

// Made at import and kept for the life of the process.
PyObject* invalid_token_error;
PyObject* zero_int;
PyObject* clock_skew_int;
PyObject* max_timestamp_int;  // 2**64 - 1

// How far in the future a token's timestamp may lie when a ttl is checked:
// the clocks of the hosts that make and open tokens differ a little.
const long CLOCK_SKEW = 60;

const char bad_key_message[] = "Fernet key must be 32 url-safe base64-encoded bytes.";

// The keys an object opens tokens with; the first is the one it makes them with.
struct KeyRing {
    const py_fernet_key* const* keys;
    size_t count;
};

// ---- arguments ----

// Data and tokens are exactly the interpreter's byte string: str on 2, bytes on 3.
bool bytes_arg(PyObject* obj, const char* name)
{
    if (Py_TYPE(obj) == &PyBytes_Type)
        return true;
    PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %s)", name,
                 PyBytes_Type.tp_name, Py_TYPE(obj)->tp_name);
    return false;
}

// The characters of a key: a byte string, or on 3 text, whose characters
// beyond ASCII cannot be base64 and fail as a bad key does.
const char* key_text(PyObject* key, Py_ssize_t* length)
{
    if (Py_TYPE(key) == &PyBytes_Type) {
        *length = PyBytes_GET_SIZE(key);
        return PyBytes_AS_STRING(key);
    }
#if PYGLUE_PY3
    if (Py_TYPE(key) == &PyUnicode_Type) {
        const char* text = PyUnicode_AsUTF8AndSize(key, length);
        if (!text && PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_ValueError, bad_key_message);
        }
        return text;
    }
    const char* expected = "bytes or str";
#else
    const char* expected = "str";
#endif
    PyErr_Format(PyExc_TypeError, "Argument 'key' has incorrect type (expected %s, got %s)",
                 expected, Py_TYPE(key)->tp_name);
    return nullptr;
}

bool parse_key(PyObject* key, py_fernet_key* out)
{
    Py_ssize_t length = 0;
    const char* text = key_text(key, &length);
    if (!text)
        return false;
    if (py_fernet_parse_key(text, static_cast<size_t>(length), out))
        return true;
    PyErr_SetString(PyExc_ValueError, bad_key_message);
    return false;
}

enum class Place { failed, below, within, above };

// Where the int `value` lies against the timestamps 0 to 2**64 - 1, and
// within them its value.
Place place(PyObject* value, uint64_t* out)
{
    const int below = PyObject_RichCompareBool(value, zero_int, Py_LT);
    if (below != 0)
        return below < 0 ? Place::failed : Place::below;
    const int above = PyObject_RichCompareBool(value, max_timestamp_int, Py_GT);
    if (above != 0)
        return above < 0 ? Place::failed : Place::above;
    // On 2 an int becomes a long first: the unsigned conversion takes longs only.
    Ref as_long = Ref::steal(PyNumber_Long(value));
    if (!as_long)
        return Place::failed;
    *out = PyLong_AsUnsignedLongLong(as_long.get());
    return *out == UINT64_MAX && PyErr_Occurred() ? Place::failed : Place::within;
}

// A whole number of seconds (anything with __index__) as an exact int. On 2
// __index__ may give a subclass of int or long, whose own comparisons and
// __long__ would then decide; the types' own slots take its value instead.
Ref seconds_arg(PyObject* obj)
{
    Ref seconds = Ref::steal(PyNumber_Index(obj));
#if PY_MAJOR_VERSION < 3
    PyObject* value = seconds.get();
    if (value && PyInt_Check(value) && !PyInt_CheckExact(value))
        return Ref::steal(PyInt_FromLong(PyInt_AS_LONG(value)));
    if (value && PyLong_Check(value) && !PyLong_CheckExact(value))
        return Ref::steal(PyLong_Type.tp_as_number->nb_add(value, zero_int));
#endif
    return seconds;
}

// A timestamp to make a token at: a whole number of seconds from 0 to
// 2**64 - 1.
bool timestamp_arg(PyObject* obj, uint64_t* out)
{
    Ref seconds = seconds_arg(obj);
    if (!seconds)
        return false;
    const Place where = place(seconds.get(), out);
    if (where == Place::below || where == Place::above)
        PyErr_SetString(PyExc_OverflowError, "current_time must be from 0 to 2**64 - 1");
    return where == Place::within;
}

uint64_t clock_seconds()
{
    const std::time_t now = std::time(nullptr);
    return now < 0 ? 0 : static_cast<uint64_t>(now);
}

// The timestamps a token may carry with `ttl` at `now` (whole numbers of
// seconds): from now - ttl to now + CLOCK_SKEW. The bounds are the
// interpreter's ints, so that any values compare exactly; a ttl of None
// admits every timestamp.
bool window_arg(PyObject* ttl, PyObject* now, py_fernet_window* out)
{
    Ref now_seconds = seconds_arg(now);
    if (!now_seconds)
        return false;
    *out = FERNET_ANY_TIME;
    if (!ttl || ttl == Py_None)
        return true;
    Ref ttl_seconds = seconds_arg(ttl);
    Ref earliest = Ref::steal(ttl_seconds ? PyNumber_Subtract(now_seconds.get(), ttl_seconds.get())
                                          : nullptr);
    Ref latest = Ref::steal(earliest ? PyNumber_Add(now_seconds.get(), clock_skew_int) : nullptr);
    if (!latest)
        return false;
    const Place from = place(earliest.get(), &out->earliest);
    const Place to = from == Place::failed ? from : place(latest.get(), &out->latest);
    if (to == Place::failed)
        return false;
    if (from == Place::below)
        out->earliest = 0;
    if (to == Place::above)
        out->latest = UINT64_MAX;
    if (from == Place::above || to == Place::below)
        *out = {UINT64_MAX, 0};
    return true;
}

// window_arg at the clock's time. Its int is gone before the token is
// opened, which may be without the interpreter lock.
bool clock_window(PyObject* ttl, py_fernet_window* out)
{
    Ref now = Ref::steal(PyLong_FromUnsignedLongLong(clock_seconds()));
    return now && window_arg(ttl, now.get(), out);
}

// ---- tokens ----

bool status_ok(py_fernet_status status)
{
    if (status == py_fernet_status::ok)
        return true;
    if (status == py_fernet_status::no_memory)
        PyErr_NoMemory();
    else
        PyErr_SetNone(invalid_token_error);
    return false;
}

// The token of `length` bytes at `data` under `key` at `timestamp`, with a
// fresh IV unless the tests' seam gives one. `held` is the object that owns
// the data, if any.
PyObject* seal(const py_fernet_key& key, uint64_t timestamp, const unsigned char* data,
               size_t length, PyObject* held, const unsigned char* given_iv = nullptr)
{
    if (length > FERNET_MAX_DATA) {
        PyErr_SetString(PyExc_OverflowError, "data is too long for a token");
        return nullptr;
    }
    // Drawn with the interpreter lock held: see py_random_bytes.
    unsigned char iv[IV_SIZE];
    if (given_iv)
        std::memcpy(iv, given_iv, IV_SIZE);
    else if (!py_random_bytes(iv, IV_SIZE)) {
        raise_openssl_error(encrypt_failed_args);
        return nullptr;
    }
    // Raw until the core has run: see run_unlocked.
    PyObject* raw =
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(py_fernet_token_size(length)));
    if (!raw)
        return nullptr;
    char* out = PyBytes_AS_STRING(raw);
    const bool ok = run_sized(length, held, [&] {
        return py_fernet_encrypt(key, timestamp, iv, data, length, out);
    });
    Ref token = Ref::steal(raw);
    if (!ok) {
        raise_openssl_error(encrypt_failed_args);
        return nullptr;
    }
    return token.release();
}

PyObject* seal_bytes(const py_fernet_key& key, uint64_t timestamp, PyObject* data,
                     const unsigned char* given_iv = nullptr)
{
    return seal(key, timestamp, reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(data)),
                static_cast<size_t>(PyBytes_GET_SIZE(data)), data, given_iv);
}

// Opens the token (a byte string) into `opened`, or raises.
bool open_into(const KeyRing& ring, PyObject* token, const py_fernet_window& window,
               py_fernet_opened* opened)
{
    const char* text = PyBytes_AS_STRING(token);
    const size_t length = static_cast<size_t>(PyBytes_GET_SIZE(token));
    py_fernet_status status = py_fernet_status::invalid;
    run_sized(length, token, [&] {
        status = py_fernet_open(ring.keys, ring.count, text, length, window, opened);
        return true;
    });
    return status_ok(status);
}

// A fresh py_fernet_opened held by a raw pointer across the unlocked runs that
// fill and read it (see run_unlocked), then owned by an OpenedOwner; null
// with MemoryError set.
py_fernet_opened* new_opened()
{
    auto* opened = new (std::nothrow) py_fernet_opened;
    if (!opened)
        PyErr_NoMemory();
    return opened;
}

using OpenedOwner = std::unique_ptr<py_fernet_opened>;

// The data of the token; the core's copy is wiped as its owner goes.
PyObject* open_token(const KeyRing& ring, PyObject* token, const py_fernet_window& window)
{
    py_fernet_opened* opened = new_opened();
    const bool ok = opened && open_into(ring, token, window, opened);
    const OpenedOwner owner(opened);
    if (!ok)
        return nullptr;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(owner->data.get()),
                                     static_cast<Py_ssize_t>(owner->length));
}

// An int on 2 where one holds it, as the interpreter's own ints are.
PyObject* timestamp_int(uint64_t timestamp)
{
    if (timestamp <= static_cast<uint64_t>(LONG_MAX))
        return pyglue::int_from_long(static_cast<long>(timestamp));
    return PyLong_FromUnsignedLongLong(timestamp);
}

PyObject* token_timestamp(const KeyRing& ring, PyObject* token)
{
    const char* text = PyBytes_AS_STRING(token);
    const size_t length = static_cast<size_t>(PyBytes_GET_SIZE(token));
    uint64_t timestamp = 0;
    py_fernet_status status = py_fernet_status::invalid;
    run_sized(length, token, [&] {
        status = py_fernet_timestamp(ring.keys, ring.count, text, length, &timestamp);
        return true;
    });
    return status_ok(status) ? timestamp_int(timestamp) : nullptr;
}

// The data under the first key at the token's own timestamp, with a new IV.
PyObject* rotate_token(const KeyRing& ring, PyObject* token)
{
    py_fernet_opened* opened = new_opened();
    PyObject* sealed = opened && open_into(ring, token, FERNET_ANY_TIME, opened)
                           ? seal(*ring.keys[0], opened->timestamp, opened->data.get(),
                                  opened->length, nullptr)
                           : nullptr;
    const OpenedOwner owner(opened);
    return sealed;
}

// ---- the methods both classes share ----

// What the shared methods know of their class.
struct Flavour {
    const char* qualname;  // "cipherel.Fernet"
    KeyRing (*ring)(PyObject* self);
};

// Every failure of a method adds its traceback entry here, at one line, so
// that no entry tells one failed check from another.
PyObject* traced(const Flavour& flavour, const char* method, PyObject* result)
{
    if (!result)
        PYGLUE_TRACE((std::string(flavour.qualname) + "." + method).c_str());
    return result;
}

template <const Flavour& F>
PyObject* shared_encrypt(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* const names[] = {"data"};
    PyObject* data = nullptr;
    PyObject* result = nullptr;
    pyglue::Binding binding;
    if (binding.bind("encrypt", args, kwds, names, 1, 1, &data) && bytes_arg(data, "data"))
        result = seal_bytes(*F.ring(self).keys[0], clock_seconds(), data);
    return traced(F, "encrypt", result);
}

template <const Flavour& F>
PyObject* shared_encrypt_at_time(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* const names[] = {"data", "current_time"};
    PyObject* values[2];
    uint64_t timestamp = 0;
    PyObject* result = nullptr;
    pyglue::Binding binding;
    if (binding.bind("encrypt_at_time", args, kwds, names, 2, 2, values) &&
        bytes_arg(values[0], "data") && timestamp_arg(values[1], &timestamp))
        result = seal_bytes(*F.ring(self).keys[0], timestamp, values[0]);
    return traced(F, "encrypt_at_time", result);
}

template <const Flavour& F>
PyObject* shared_decrypt(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* const names[] = {"token", "ttl"};
    PyObject* values[2];
    py_fernet_window window;
    PyObject* result = nullptr;
    pyglue::Binding binding;
    if (binding.bind("decrypt", args, kwds, names, 1, 2, values) &&
        bytes_arg(values[0], "token") && clock_window(values[1], &window))
        result = open_token(F.ring(self), values[0], window);
    return traced(F, "decrypt", result);
}

template <const Flavour& F>
PyObject* shared_decrypt_at_time(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* const names[] = {"token", "ttl", "current_time"};
    PyObject* values[3];
    py_fernet_window window;
    PyObject* result = nullptr;
    pyglue::Binding binding;
    if (binding.bind("decrypt_at_time", args, kwds, names, 3, 3, values) &&
        bytes_arg(values[0], "token") && window_arg(values[1], values[2], &window))
        result = open_token(F.ring(self), values[0], window);
    return traced(F, "decrypt_at_time", result);
}

template <const Flavour& F>
PyObject* shared_extract_timestamp(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* const names[] = {"token"};
    PyObject* token = nullptr;
    PyObject* result = nullptr;
    pyglue::Binding binding;
    if (binding.bind("extract_timestamp", args, kwds, names, 1, 1, &token) &&
        bytes_arg(token, "token"))
        result = token_timestamp(F.ring(self), token);
    return traced(F, "extract_timestamp", result);
}

const char encrypt_doc[] =
    "encrypt(data) -> token\n"
    "\n"
    "The data (bytes) as a token made now under the first key, with a fresh IV.";

const char encrypt_at_time_doc[] =
    "encrypt_at_time(data, current_time) -> token\n"
    "\n"
    "As encrypt, with the token's timestamp given: whole seconds from 0 to 2**64 - 1.";

const char decrypt_doc[] =
    "decrypt(token, ttl=None) -> data\n"
    "\n"
    "The data of a token that one of the keys signed; InvalidToken for any\n"
    "other, and with a ttl for one older than ttl seconds or made more than\n"
    "60 seconds in the future.";

const char decrypt_at_time_doc[] =
    "decrypt_at_time(token, ttl, current_time) -> data\n"
    "\n"
    "As decrypt, at the time given (whole seconds) instead of now.";

const char extract_timestamp_doc[] =
    "extract_timestamp(token) -> int\n"
    "\n"
    "The timestamp of a token that one of the keys signed, no time checked;\n"
    "InvalidToken for any other.";

#define SHARED_METHODS(flavour)                                                                \
    {"encrypt", pyglue::kw_method(shared_encrypt<flavour>), METH_VARARGS | METH_KEYWORDS,      \
     encrypt_doc},                                                                             \
    {"encrypt_at_time", pyglue::kw_method(shared_encrypt_at_time<flavour>),                    \
     METH_VARARGS | METH_KEYWORDS, encrypt_at_time_doc},                                       \
    {"decrypt", pyglue::kw_method(shared_decrypt<flavour>), METH_VARARGS | METH_KEYWORDS,      \
     decrypt_doc},                                                                             \
    {"decrypt_at_time", pyglue::kw_method(shared_decrypt_at_time<flavour>),                    \
     METH_VARARGS | METH_KEYWORDS, decrypt_at_time_doc},                                       \
    {"extract_timestamp", pyglue::kw_method(shared_extract_timestamp<flavour>),                \
     METH_VARARGS | METH_KEYWORDS, extract_timestamp_doc},                                     \
    CIPHEREL_REFUSALS

// ---- Fernet ----

// The key is set at construction and only read after it.
struct FernetObject {
    PyObject_HEAD
    py_fernet_key key;
    const py_fernet_key* ring[1];  // the key, as a ring of one
};

FernetObject* as_fernet(PyObject* self)
{
    return reinterpret_cast<FernetObject*>(self);
}

KeyRing fernet_ring(PyObject* self)
{
    return {as_fernet(self)->ring, 1};
}

const Flavour fernet_flavour = {"cipherel.Fernet", fernet_ring};

const char FERNET_NEW_QUALNAME[] = "cipherel.Fernet.__new__";

PyObject* fernet_new(PyTypeObject* type, PyObject* args, PyObject* kwds)
{
    static const char* const names[] = {"key"};
    PyObject* key = nullptr;
    Ref self;
    pyglue::Binding binding;
    if (binding.bind("Fernet", args, kwds, names, 1, 1, &key))
        self = Ref::steal(type->tp_alloc(type, 0));
    // Parsed straight into the object, which wipes it when it goes.
    if (self && parse_key(key, &as_fernet(self.get())->key)) {
        as_fernet(self.get())->ring[0] = &as_fernet(self.get())->key;
        return self.release();
    }
    PYGLUE_TRACE(FERNET_NEW_QUALNAME);
    return nullptr;
}

void fernet_dealloc(PyObject* self)
{
    py_wipe(&as_fernet(self)->key, sizeof(py_fernet_key), "Fernet key");
    Py_TYPE(self)->tp_free(self);
}

const char generate_key_doc[] =
    "generate_key() -> key\n"
    "\n"
    "A fresh random key: 32 bytes from OpenSSL's random source as URL-safe\n"
    "base64, 44 characters (bytes).";

PyObject* fernet_generate_key(PyObject*, PyObject*)
{
    unsigned char raw[FERNET_KEY_SIZE];
    py_wipe_on_exit wipe_raw(raw, sizeof raw, "generated key");
    if (!py_random_bytes(raw, sizeof raw)) {
        raise_openssl_error(key_gen_failed_args);
        PYGLUE_TRACE("cipherel.Fernet.generate_key");
        return nullptr;
    }
    PyObject* text = PyBytes_FromStringAndSize(nullptr, FERNET_KEY_TEXT_SIZE);
    if (text)
        py_base64url_encode(raw, sizeof raw, PyBytes_AS_STRING(text));
    return text;
}

const char fernet_doc[] =
    "Fernet(key)\n"
    "\n"
    "Authenticated encryption in the Fernet token format: AES-128-CBC with\n"
    "PKCS #7 padding, signed with HMAC-SHA256. The key is 32 bytes as URL-safe\n"
    "base64 (generate_key makes one); tokens are URL-safe base64 bytes that\n"
    "other implementations of the format open, and open theirs.";

PyMethodDef fernet_methods[] = {
    SHARED_METHODS(fernet_flavour),
    {"generate_key", fernet_generate_key, METH_NOARGS | METH_CLASS, generate_key_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Not a base type: a subclass could add state or undo the refusals. No
// attribute or repr shows the key; no reference cycles are possible.
PyTypeObject fernet_type = pyglue::make_type({
    "cipherel.Fernet",                      // name
    sizeof(FernetObject),                   // basicsize
    0,                                      // extra_flags
    fernet_doc,                             // doc
    fernet_new,                             // new_func
    fernet_dealloc,                         // dealloc
    fernet_methods,                         // methods
});

// ---- MultiFernet ----

// Holds its Fernet objects in a tuple, and the addresses of their keys, set
// at construction, for the core. A Fernet holds no reference, so no cycle
// can pass through one.
struct MultiFernetObject {
    PyObject_HEAD
    PyObject* fernets;
    const py_fernet_key** keys;
    size_t count;
};

MultiFernetObject* as_multi_fernet(PyObject* self)
{
    return reinterpret_cast<MultiFernetObject*>(self);
}

KeyRing multi_fernet_ring(PyObject* self)
{
    return {as_multi_fernet(self)->keys, as_multi_fernet(self)->count};
}

const Flavour multi_fernet_flavour = {"cipherel.MultiFernet", multi_fernet_ring};

// The Fernet objects of any iterable, at least one.
Ref fernet_tuple(PyObject* fernets)
{
    Ref items = Ref::steal(PySequence_Tuple(fernets));
    if (!items)
        return items;
    if (PyTuple_GET_SIZE(items.get()) == 0) {
        PyErr_SetString(PyExc_ValueError, "MultiFernet requires at least one Fernet instance");
        return Ref();
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        if (Py_TYPE(item) != &fernet_type) {
            PyErr_Format(PyExc_TypeError, "MultiFernet takes Fernet objects, not %.200s",
                         Py_TYPE(item)->tp_name);
            return Ref();
        }
    }
    return items;
}

Ref new_multi_fernet(PyTypeObject* type, PyObject* fernets)
{
    Ref items = fernet_tuple(fernets);
    Ref self = Ref::steal(items ? type->tp_alloc(type, 0) : nullptr);
    if (!self)
        return self;
    MultiFernetObject* multi = as_multi_fernet(self.get());
    const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
    multi->keys = static_cast<const py_fernet_key**>(
        PyMem_Malloc(static_cast<size_t>(count) * sizeof(py_fernet_key*)));
    if (!multi->keys) {
        PyErr_NoMemory();
        return Ref();
    }
    for (Py_ssize_t i = 0; i < count; ++i)
        multi->keys[i] = &as_fernet(PyTuple_GET_ITEM(items.get(), i))->key;
    multi->count = static_cast<size_t>(count);
    multi->fernets = items.release();
    return self;
}

PyObject* multi_fernet_new(PyTypeObject* type, PyObject* args, PyObject* kwds)
{
    static const char* const names[] = {"fernets"};
    PyObject* fernets = nullptr;
    Ref self;
    pyglue::Binding binding;
    if (binding.bind("MultiFernet", args, kwds, names, 1, 1, &fernets))
        self = new_multi_fernet(type, fernets);
    if (!self)
        PYGLUE_TRACE("cipherel.MultiFernet.__new__");
    return self.release();
}

void multi_fernet_dealloc(PyObject* self)
{
    MultiFernetObject* multi = as_multi_fernet(self);
    PyMem_Free(multi->keys);
    multi->keys = nullptr;
    Ref fernets = Ref::steal(multi->fernets);
    multi->fernets = nullptr;
    fernets.reset();
    Py_TYPE(self)->tp_free(self);
}

const char rotate_doc[] =
    "rotate(msg) -> token\n"
    "\n"
    "A token that one of the keys signed, made again under the first key with\n"
    "its timestamp kept and a fresh IV; InvalidToken for any other token.";

PyObject* multi_fernet_rotate(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* const names[] = {"msg"};
    PyObject* token = nullptr;
    PyObject* result = nullptr;
    pyglue::Binding binding;
    if (binding.bind("rotate", args, kwds, names, 1, 1, &token) && bytes_arg(token, "msg"))
        result = rotate_token(multi_fernet_ring(self), token);
    return traced(multi_fernet_flavour, "rotate", result);
}

const char multi_fernet_doc[] =
    "MultiFernet(fernets)\n"
    "\n"
    "Fernet objects in order of preference: tokens are made under the first\n"
    "and opened with whichever signed them; rotate moves tokens to the first.";

PyMethodDef multi_fernet_methods[] = {
    SHARED_METHODS(multi_fernet_flavour),
    {"rotate", pyglue::kw_method(multi_fernet_rotate), METH_VARARGS | METH_KEYWORDS, rotate_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject multi_fernet_type = pyglue::make_type({
    "cipherel.MultiFernet",                 // name
    sizeof(MultiFernetObject),              // basicsize
    0,                                      // extra_flags
    multi_fernet_doc,                       // doc
    multi_fernet_new,                       // new_func
    multi_fernet_dealloc,                   // dealloc
    multi_fernet_methods,                   // methods
});

// ---- the tests' seam ----

const char encrypt_with_iv_doc[] =
    "_fernet_encrypt_with_iv(key, data, current_time, iv) -> token\n"
    "\n"
    "For tests only: Fernet(key).encrypt_at_time(data, current_time) with the\n"
    "IV given (16 bytes), so that tokens can be compared byte for byte with\n"
    "another implementation's. A real token never reuses an IV.";

// The seam's checks, then the token under `key`, which the caller wipes.
PyObject* seal_with_iv(PyObject* const* values, py_fernet_key* key)
{
    uint64_t timestamp = 0;
    if (!parse_key(values[0], key) || !bytes_arg(values[1], "data") ||
        !timestamp_arg(values[2], &timestamp) || !bytes_arg(values[3], "iv"))
        return nullptr;
    if (PyBytes_GET_SIZE(values[3]) != static_cast<Py_ssize_t>(IV_SIZE)) {
        PyErr_SetString(PyExc_ValueError, "iv must be 16 bytes");
        return nullptr;
    }
    return seal_bytes(*key, timestamp, values[1],
                      reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(values[3])));
}

PyObject* py_fernet_encrypt_with_iv(PyObject*, PyObject* args, PyObject* kwds)
{
    static const char* const names[] = {"key", "data", "current_time", "iv"};
    PyObject* values[4];
    // Wiped by hand once the token is made: nothing with a destructor may
    // live across the unlocked run (see run_unlocked).
    py_fernet_key key;
    pyglue::Binding binding;
    PyObject* token = binding.bind("_fernet_encrypt_with_iv", args, kwds, names, 4, 4, values)
                          ? seal_with_iv(values, &key)
                          : nullptr;
    py_wipe(&key, sizeof key, "seam key");
    return token;
}

PyMethodDef seam_methods[] = {
    {"_fernet_encrypt_with_iv", pyglue::kw_method(py_fernet_encrypt_with_iv),
     METH_VARARGS | METH_KEYWORDS, encrypt_with_iv_doc},
    {nullptr, nullptr, 0, nullptr},
};

// ---- import ----

const char invalid_token_doc[] =
    "Raised for any token that does not open: malformed, of another version,\n"
    "outside the ttl, signed under no key given, or badly padded. It carries\n"
    "no message, so that it never tells which.";

bool add_invalid_token(PyObject* module)
{
    Ref dict = Ref::steal(PyDict_New());
    Ref doc = Ref::steal(pyglue::text_from_string(invalid_token_doc));
    if (!dict || !doc || PyDict_SetItemString(dict.get(), "__doc__", doc.get()) < 0)
        return false;
    return keep(&invalid_token_error,
                PyErr_NewException(const_cast<char*>("cipherel.InvalidToken"), PyExc_Exception,
                                   dict.get())) &&
           pyglue::add_object(module, "InvalidToken", invalid_token_error);
}

}  // namespace

namespace cipherel {

bool init_fernet(PyObject* module)
{
    if (!keep(&zero_int, PyLong_FromLong(0)) ||
        !keep(&clock_skew_int, PyLong_FromLong(CLOCK_SKEW)) ||
        !keep(&max_timestamp_int, PyLong_FromUnsignedLongLong(UINT64_MAX)))
        return false;
    return pyglue::add_type(module, "Fernet", &fernet_type) &&
           pyglue::add_type(module, "MultiFernet", &multi_fernet_type) &&
           add_invalid_token(module) && pyglue::add_functions(module, seam_methods, "cipherel");
}

}  // namespace cipherel
