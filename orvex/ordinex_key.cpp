// orvex.ordinex's order keys: a parcel's first value written as a byte
// string whose plain byte comparison (memcmp, shorter first on a tie) is the
// comparer's order, so that stores which order keys as raw bytes can sort
// and range-scan parcels.
//
// The layout of a key, value by value, each starting with a tag byte that
// orders the kinds as the interpreter does (None, numbers, then by Python 2's
// type name: dict, list, str, tuple):
// - numbers by exact value: a sign tag, then the binary exponent and the
//   bits after the leading one (complemented for negatives);
// - strings as their bytes in the string code below;
// - tuples and lists as their elements, then an end byte below every tag;
// - dicts as their count in the parcel (outside dicts only), their count
//   once equal keys merged, then their entries sorted by key.
// Every value's code is self-delimiting, so a sequence's key without its end
// byte is a prefix of exactly the keys of sequences that start with the
// same elements.
#include <Python.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "orvex/ordinex_array.h"
#include "orvex/ordinex_compare.h"
#include "orvex/ordinex_key.h"
#include "pyglue/compat.h"
#include "pyglue/lease.h"
#include "pyglue/ref.h"
#include "pyglue/stack.h"
#include "pyglue/traceback.h"

using namespace ordinex;
using parcel::Kind;
using pyglue::Ref;

namespace {

namespace tag {
constexpr unsigned char end = 0x00;  // after a sequence's last element, below every tag
constexpr unsigned char none = 0x01;
constexpr unsigned char negative_infinity = 0x02;
constexpr unsigned char negative = 0x03;
constexpr unsigned char zero = 0x04;
constexpr unsigned char positive = 0x05;
constexpr unsigned char positive_infinity = 0x06;
constexpr unsigned char dict = 0x10;
constexpr unsigned char list = 0x11;
constexpr unsigned char str = 0x12;
constexpr unsigned char tuple = 0x13;
}  // namespace tag

// The tag of a container or string kind: Python 2's type names in order.
unsigned char kind_tag(Kind kind)
{
    switch (kind) {
    case Kind::dict: return tag::dict;
    case Kind::list: return tag::list;
    case Kind::tuple: return tag::tuple;
    default: return tag::str;
    }
}

// Most keys, and the parts they are made from, fit in the object.
using Bytes = Growing<unsigned char, 256>;

// The string code: bytes other than zero as they are; a run of k zero bytes
// as a zero byte, then one byte (or an escape and four) that says k and
// whether the string ends there: an ending run counts up from 0x01, a run
// followed by more bytes counts down from 0xff, so that a longer run of zeros
// orders as the bytes it stands for. A string that ends anywhere else ends
// with two zero bytes, below everything a longer string has there.
namespace run {
constexpr unsigned most_inline = 0x7e;
constexpr unsigned char ending_escape = 0x7f;
constexpr unsigned char going_on_escape = 0x81;
}  // namespace run

bool put_be32(Bytes& out, std::uint32_t n)
{
    const unsigned char b[] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                               static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    return out.append(b, sizeof b);
}

bool put_zero_run(Bytes& out, std::uint32_t k, bool ends)
{
    if (!out.push(0))
        return false;
    if (k <= run::most_inline)
        return out.push(static_cast<unsigned char>(ends ? k : 0x100 - k));
    if (ends)
        return out.push(run::ending_escape) && put_be32(out, k);
    return out.push(run::going_on_escape) && put_be32(out, 0xffffffffu - k);
}

// The string code of s[0..n).
bool put_string_code(Bytes& out, const unsigned char* s, std::size_t n)
{
    std::size_t i = 0;
    for (const void* zero = std::memchr(s, 0, n); zero; zero = std::memchr(s + i, 0, n - i)) {
        std::size_t stop = static_cast<const unsigned char*>(zero) - s, k = 1;
        while (stop + k < n && s[stop + k] == 0)
            ++k;
        if (!out.append(s + i, stop - i))
            return false;
        i = stop + k;
        if (!put_zero_run(out, static_cast<std::uint32_t>(k), i == n))
            return false;
        if (i == n)
            return true;
    }
    unsigned char* room = out.extend(n - i + 2);
    if (!room)
        return false;
    std::memcpy(room, s + i, n - i);
    room[n - i] = room[n - i + 1] = 0;
    return true;
}

// Numbers: x = 0.1m... * 2**exponent for the positive magnitude, the
// exponent in one byte around 0x40 when small, else an escape and eight
// bytes in offset binary; then the bits m after the leading one as a string
// (trailing zero bytes dropped). A negative number's bytes after the tag are
// complemented, which reverses their order and keeps them self-delimiting.
bool put_exponent(Bytes& out, std::int64_t exponent)
{
    if (exponent >= -0x3e && exponent <= 0x3e)
        return out.push(static_cast<unsigned char>(0x40 + exponent));
    if (!out.push(exponent < 0 ? 0x01 : 0x7f))
        return false;
    std::uint64_t biased = static_cast<std::uint64_t>(exponent) ^ (std::uint64_t(1) << 63);
    return put_be32(out, static_cast<std::uint32_t>(biased >> 32)) &&
           put_be32(out, static_cast<std::uint32_t>(biased));
}

bool put_magnitude(Bytes& out, bool negative, std::int64_t exponent, const unsigned char* mantissa,
                   std::size_t n)
{
    while (n > 0 && mantissa[n - 1] == 0)
        --n;
    if (!out.push(negative ? tag::negative : tag::positive))
        return false;
    std::size_t body = out.size();
    if (!put_exponent(out, exponent) || !put_string_code(out, mantissa, n))
        return false;
    if (negative) {
        for (std::size_t i = body; i < out.size(); ++i)
            out[i] = static_cast<unsigned char>(~out[i]);
    }
    return true;
}

int bit_length(std::uint64_t v)
{
    return v ? 64 - __builtin_clzll(v) : 0;
}

// Eight bytes of `word`, most significant first.
void store_be64(unsigned char* out, std::uint64_t word)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);
#else
    static_assert(__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__, "a word's bytes are in one of two orders");
#endif
    std::memcpy(out, &word, sizeof word);
}

// A nonzero magnitude of binary exponent `exponent` whose bits after the
// leading one are `rest`, left aligned. Most numbers have a one-byte
// exponent and no zero byte in those bits (before the trailing ones, which
// are dropped): they are written as one word, the string code's two ending
// zero bytes included.
bool put_bits(Bytes& out, bool negative, std::int64_t exponent, std::uint64_t rest)
{
    const int n = rest ? (71 - __builtin_ctzll(rest)) / 8 : 0;
    const std::uint64_t below = n ? ~std::uint64_t(0) >> (8 * n) : ~std::uint64_t(0);
    const std::uint64_t probe = rest | below;
    const bool has_zero = ((probe - 0x0101010101010101u) & ~probe & 0x8080808080808080u) != 0;
    if (has_zero || exponent < -0x3e || exponent > 0x3e) {
        unsigned char mantissa[8];
        store_be64(mantissa, rest);
        return put_magnitude(out, negative, exponent, mantissa, n);
    }
    const std::uint64_t flip = negative ? ~std::uint64_t(0) : 0;
    if (!out.reserve(out.size() + 12))  // the word may reach past the key's end
        return false;
    unsigned char* room = out.extend(n + 4);
    room[0] = negative ? tag::negative : tag::positive;
    room[1] = static_cast<unsigned char>((0x40 + exponent) ^ flip);
    store_be64(room + 2, rest ^ flip);
    room[n + 2] = room[n + 3] = static_cast<unsigned char>(flip);
    return true;
}

// The 64 bits after the leading one of a magnitude of `bits` bits, left aligned.
bool put_uint64(Bytes& out, bool negative, std::uint64_t magnitude)
{
    if (magnitude == 0)
        return out.push(tag::zero);
    int bits = bit_length(magnitude);
    return put_bits(out, negative, bits, bits == 1 ? 0 : magnitude << (65 - bits));
}

bool put_int(Bytes& out, long long value)
{
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : value;
    return put_uint64(out, value < 0, magnitude);
}

bool put_double(Bytes& out, double value)
{
    if (std::isinf(value))
        return out.push(value < 0 ? tag::negative_infinity : tag::positive_infinity);
    if (value == 0)
        return out.push(tag::zero);
    int exponent;
    double fraction = std::frexp(std::fabs(value), &exponent);
    auto significand = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    return put_bits(out, value < 0, exponent, significand << 12);
}

// A long from its n bytes of little-endian two's complement.
bool put_long_bytes(Bytes& out, const unsigned char* p, std::size_t n, Bytes& magnitude)
{
    bool negative = n > 0 && (p[n - 1] & 0x80);
    if (!magnitude.reserve(n + 1))
        return false;
    // Big-endian magnitude, negated from two's complement where negative.
    unsigned carry = 1;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned b = p[i];
        if (negative) {
            b = (~b & 0xff) + carry;
            carry = b >> 8;
        }
        magnitude[n - 1 - i] = static_cast<unsigned char>(b);
    }
    std::size_t lead = 0;
    while (lead < n && magnitude[lead] == 0)
        ++lead;
    if (lead == n)
        return out.push(tag::zero);
    const unsigned char* m = magnitude.data() + lead;
    std::size_t k = n - lead;
    magnitude[n] = 0;
    int top_bits = bit_length(m[0]);
    int shift = 9 - top_bits;  // 1..8: moves the bit after the leading one to the top
    for (std::size_t i = 0; i < k; ++i)
        magnitude[lead + i] = static_cast<unsigned char>((m[i] << shift) | (m[i + 1] >> (8 - shift)));
    std::int64_t exponent = static_cast<std::int64_t>(8 * (k - 1)) + top_bits;
    return put_magnitude(out, negative, exponent, magnitude.data() + lead, k);
}

bool refuse(const char* what, int offset)
{
    PyErr_Format(PyExc_ValueError, "%s at offset %d has no order key", what, offset);
    return false;
}

bool put_long(UnpackerObject* u, char code, Bytes& out, Bytes& scratch)
{
    const unsigned header = parcel::describe(code).form == parcel::Form::byte ? 1 : 4;
    int start = u->_index;
    Ref value = Ref::steal(parcel::load_long(code, u));
    if (!value)
        return false;
    const auto* payload = reinterpret_cast<const unsigned char*>(u->_p) + start + header;
    std::size_t n = static_cast<std::size_t>(u->_index - start) - header;
    return put_long_bytes(out, payload, n, scratch);
}

bool is_scalar(Kind kind)
{
    return kind >= Kind::none && kind <= Kind::string;
}

// Reads the scalar (None, a number or a string) whose code was taken at
// `offset` and writes its key; a string is folded first with the locale's
// tolower when `fold` is set, as case_cmp folds it. `scratch` holds the
// folded string or a long's magnitude.
bool put_scalar(UnpackerObject* u, char code, int offset, bool fold, Bytes& out, Bytes& scratch)
{
    switch (parcel::kind_of(code)) {
    case Kind::none: return out.push(tag::none);
    case Kind::boolean:
    case Kind::integer: {
        int value = parcel::read_int(code, u);
        return !failed(value) && put_int(out, value);
    }
    case Kind::long_integer: return put_long(u, code, out, scratch);
    case Kind::floating: {
        Ref value = Ref::steal(reader_types.unpacker_vtable->_load_float(u));
        if (!value)
            return false;
        double d = PyFloat_AsDouble(value.get());
        if (std::isnan(d))
            return refuse("NaN", offset);
        return put_double(out, d);
    }
    default: {
        const char* s;
        int len;
        if (!parcel::read_str(code, u, &s, &len) || !out.push(tag::str))
            return false;
        const auto* bytes = reinterpret_cast<const unsigned char*>(s);
        if (fold) {
            if (!scratch.reserve(static_cast<std::size_t>(len)))
                return false;
            for (int i = 0; i < len; ++i)
                scratch[i] = static_cast<unsigned char>(std::tolower(bytes[i]));
            bytes = scratch.data();
        }
        return put_string_code(out, bytes, static_cast<std::size_t>(len));
    }
    }
}

// A count as one byte below 0xff, else 0xff and four bytes.
bool put_count(Bytes& out, int count)
{
    if (count < 0xff)
        return out.push(static_cast<unsigned char>(count));
    return out.push(0xff) && put_be32(out, static_cast<std::uint32_t>(count));
}

// An entry of a dict being written: where its key and its value start.
struct Entry {
    std::size_t key_start;
    std::size_t value_start;
};

// A container being written.
struct Frame {
    Kind kind;
    bool in_key;        // a tuple inside a dict's key
    bool key_next;      // a dict's next value is a key
    int remaining;      // values left to read (a dict's keys and values both count)
    int level;          // containers open since the outermost dict, this one included; 0 outside dicts
    std::size_t count_at;       // a dict's merged count goes here
    std::size_t entries_start;  // its first entry in the entries array
};

class KeyWriter {
public:
    KeyWriter(UnpackerObject* u, bool fold) : u_(u), fold_(fold) {}

    bool write();
    const Bytes& key() const { return out_; }

private:
    bool value();
    bool container(Kind kind, char code);
    bool close_full();
    bool finish_dict(const Frame& dict);
    bool check_count(Kind kind, int count);
    bool in_dict() const { return !open_.empty() && open_.top().level > 0; }

    UnpackerObject* u_;
    bool fold_;
    bool child_in_key_ = false;  // the value being read is (inside) a dict's key
    Bytes out_;
    Bytes scratch_;
    Growing<Entry> entries_;
    Growing<std::size_t> order_;
    pyglue::Stack<Frame> open_;
};

// The reader's own check of a count it decodes a dict with, and its error.
bool KeyWriter::check_count(Kind kind, int count)
{
    int min_bytes = kind == Kind::dict ? 2 : 1;
    int left = u_->_str_len - u_->_index;
    if (count <= left / min_bytes)
        return true;
    Ref args = Ref::steal(Py_BuildValue(
        "(N)", parcel::short_count_text(u_->_index, parcel::type_name(kind), count, min_bytes, left)));
    parcel::raise_parcel_error("UnpackError", args.get());
    return false;
}

// Reads the next value and writes it, or opens the container it starts.
bool KeyWriter::value()
{
    int offset = u_->_index;
    char code;
    if (!take_code(u_, &code))
        return false;
    const Kind kind = parcel::kind_of(code);
    if (is_scalar(kind))
        return put_scalar(u_, code, offset, fold_ && !in_dict(), out_, scratch_);
    switch (kind) {
    case Kind::tuple:
    case Kind::list:
    case Kind::dict: return container(kind, code);
    case Kind::user: return refuse("user object (X)", offset);
    default:
        parcel::raise_unpack_key_error(code);
        return false;
    }
}

// Opens a tuple, list or dict; an empty one is written whole.
bool KeyWriter::container(Kind kind, char code)
{
    if (kind != Kind::tuple && child_in_key_) {
        // The reader's dict would hash it as a key.
        PyErr_Format(PyExc_TypeError, "unhashable type: '%s'", parcel::type_name(kind));
        return false;
    }
    int count = parcel::read_count(code, u_);
    if (failed(count))
        return false;
    int parent_level = open_.empty() ? 0 : open_.top().level;
    int level = parent_level > 0 ? parent_level + 1 : kind == Kind::dict;
    if (level > 0 && !check_count(kind, count))
        return false;
    // The reader's bound on a dict it decodes, as the comparer does at equal counts.
    if (count > 0 && parent_level >= parcel::max_depth) {
        Ref args = Ref::steal(Py_BuildValue("(N)", parcel::too_deep_text(u_->_index)));
        parcel::raise_parcel_error("UnpackError", args.get());
        return false;
    }
    if (!out_.push(kind_tag(kind)))
        return false;
    Frame frame{kind, child_in_key_, true, 0, level, 0, entries_.size()};
    if (kind == Kind::dict) {
        if (level == 1 && !put_count(out_, count))
            return false;
        frame.count_at = out_.size();
        if (!out_.push(0))  // the merged count, filled in when the dict is done
            return false;
        frame.remaining = 2 * count;  // check_count held it to half the parcel
    } else {
        frame.remaining = count;
    }
    if (count == 0)
        return kind == Kind::dict || out_.push(tag::end);
    return open_.push(frame);
}

// A dict's entries in the order of their keys' bytes, equal keys merged as
// the interpreter merges them (the last value stays), behind the merged count.
bool KeyWriter::finish_dict(const Frame& dict)
{
    const std::size_t first = dict.entries_start, n = entries_.size() - first;
    const std::size_t region_end = out_.size();
    const Entry* entries = entries_.data() + first;
    const unsigned char* bytes = out_.data();
    auto key_end = [&](std::size_t i) { return entries[i].value_start; };
    auto entry_end = [&](std::size_t i) { return i + 1 < n ? entries[i + 1].key_start : region_end; };
    auto key_order = [&](std::size_t a, std::size_t b) {
        std::size_t a_len = key_end(a) - entries[a].key_start, b_len = key_end(b) - entries[b].key_start;
        int c = std::memcmp(bytes + entries[a].key_start, bytes + entries[b].key_start,
                            std::min(a_len, b_len));
        return c != 0 ? c : (a_len > b_len) - (a_len < b_len);
    };
    order_.truncate(0);
    for (std::size_t i = 0; i < n; ++i) {
        if (!order_.push(i))
            return false;
    }
    std::size_t* order = order_.data();
    std::stable_sort(order, order + n, [&](std::size_t a, std::size_t b) { return key_order(a, b) < 0; });
    // Of equal keys the last in the parcel stays: the last of each run.
    std::size_t kept = 0;
    bool in_place = true;
    for (std::size_t i = 0; i < n; ++i) {
        if (i + 1 < n && key_order(order[i], order[i + 1]) == 0)
            continue;
        in_place = in_place && order[i] == kept;
        order[kept++] = order[i];
    }
    if (in_place && kept == n && kept < 0xff) {
        out_[dict.count_at] = static_cast<unsigned char>(kept);
        entries_.truncate(first);
        return true;
    }
    Bytes region;
    std::size_t region_start = n > 0 ? entries[0].key_start : region_end;
    if (!region.append(bytes + region_start, region_end - region_start))
        return false;
    // Offsets of the entries, taken before out_ changes.
    Growing<Entry> spans;
    for (std::size_t i = 0; i < kept; ++i) {
        if (!spans.push(Entry{entries[order[i]].key_start - region_start, entry_end(order[i]) - region_start}))
            return false;
    }
    out_.truncate(dict.count_at);
    entries_.truncate(first);
    if (!put_count(out_, static_cast<int>(kept)))
        return false;
    for (std::size_t i = 0; i < kept; ++i) {
        if (!out_.append(region.data() + spans[i].key_start, spans[i].value_start - spans[i].key_start))
            return false;
    }
    return true;
}

// Closes every container that has had all its values.
bool KeyWriter::close_full()
{
    while (!open_.empty() && open_.top().remaining == 0) {
        Frame done = open_.top();
        open_.pop();
        if (done.kind == Kind::dict ? !finish_dict(done) : !out_.push(tag::end))
            return false;
    }
    return true;
}

bool KeyWriter::write()
{
    if (!out_.reserve(static_cast<std::size_t>(u_->_str_len) + 16))
        return false;
    do {
        child_in_key_ = false;
        if (!open_.empty()) {
            Frame& top = open_.top();
            --top.remaining;
            if (top.kind == Kind::dict) {
                if (top.key_next && !entries_.push(Entry{out_.size(), 0}))
                    return false;
                if (!top.key_next)
                    entries_[entries_.size() - 1].value_start = out_.size();
                child_in_key_ = top.key_next;
                top.key_next = !top.key_next;
            } else {
                child_in_key_ = top.in_key;
            }
        }
        if (!value() || !close_full())
            return false;
    } while (!open_.empty());
    return true;
}

enum class Flat { written, failed, nested };

// The key of a scalar, or of a tuple or list of scalars outside any dict:
// most parcels, written without the walk's frames. `nested` where the first
// value holds anything else, with the reader part way through; the walk then
// starts again, and meets the same errors in the same order.
Flat flat_key(UnpackerObject* u, bool fold, Bytes& out)
{
    Bytes scratch;
    int offset = u->_index;
    char code;
    if (!take_code(u, &code))
        return Flat::failed;
    const Kind kind = parcel::kind_of(code);
    if (is_scalar(kind))
        return put_scalar(u, code, offset, fold, out, scratch) ? Flat::written : Flat::failed;
    if (!parcel::is_sequence(kind))
        return Flat::nested;
    int count = parcel::read_count(code, u);
    if (failed(count) || !out.push(kind_tag(kind)))
        return Flat::failed;
    for (int i = 0; i < count; ++i) {
        offset = u->_index;
        if (!take_code(u, &code))
            return Flat::failed;
        if (!is_scalar(parcel::kind_of(code)))
            return Flat::nested;
        if (!put_scalar(u, code, offset, fold, out, scratch))
            return Flat::failed;
    }
    return out.push(tag::end) ? Flat::written : Flat::failed;
}

PyObject* key_bytes(const Bytes& key)
{
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(key.data()),
                                     static_cast<Py_ssize_t>(key.size()));
}

PyObject* make_order_key(PyObject* parcel, bool fold)
{
    pyglue::Lease<OrdinexObject> lease(singleton(), fresh_ordinex);
    if (!lease)
        return nullptr;
    UnpackerObject* u = lease.get()->u_a;
    Ref bound = Ref::steal(reader_types.unpacker_vtable->load(u, parcel));
    if (!bound)
        return nullptr;
    {
        Bytes key;
        switch (flat_key(u, fold, key)) {
        case Flat::written: return key_bytes(key);
        case Flat::failed: return nullptr;
        case Flat::nested: break;
        }
    }
    bound = Ref::steal(reader_types.unpacker_vtable->load(u, parcel));
    if (!bound)
        return nullptr;
    KeyWriter writer(u, fold);
    return writer.write() ? key_bytes(writer.key()) : nullptr;
}

PyObject* key_of(PyObject* parcel, bool fold, const char* qualname)
{
    PyObject* key = make_order_key(parcel, fold);
    if (!key)
        PYGLUE_TRACE(qualname);
    return key;
}

const char order_key_doc[] =
    "order_key(parcel) -> byte string\n\n"
    "A byte string whose plain byte comparison orders parcels as cmp does, for\n"
    "sorted() and for stores that order keys as raw bytes. Numbers take their\n"
    "exact order (cmp compares a long with a float as a double). A NaN or a user\n"
    "object anywhere in the parcel raises ValueError.";

PyObject* py_order_key(PyObject*, PyObject* parcel)
{
    return key_of(parcel, false, "orvex.ordinex.order_key");
}

const char case_order_key_doc[] =
    "case_order_key(parcel) -> byte string\n\n"
    "The same as order_key, ordering as case_cmp does: strings outside dicts\n"
    "folded with the current locale's tolower.";

PyObject* py_case_order_key(PyObject*, PyObject* parcel)
{
    return key_of(parcel, true, "orvex.ordinex.case_order_key");
}

}  // namespace

namespace ordinex {

PyMethodDef order_key_methods[] = {
    {"order_key", py_order_key, METH_O, order_key_doc},
    {"case_order_key", py_case_order_key, METH_O, case_order_key_doc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace ordinex
