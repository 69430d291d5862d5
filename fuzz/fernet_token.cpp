// Fuzzes cipherel's Fernet tokens through the interpreter, each outcome
// checked against a token check made here straight on OpenSSL (strict
// base64, version, length, signature, padding, time window). Every input is
// read four ways:
// - as a token for Fernet.decrypt, decrypt_at_time and extract_timestamp
//   under a fixed key, and for MultiFernet.decrypt under two: the opened
//   data, or InvalidToken, exactly as the check here says;
// - as a key for the constructor, bytes (and text on Python 3): ValueError
//   unless it is the padded URL-safe base64 of 32 bytes, and then a Fernet
//   whose tokens the check opens under those bytes;
// - as edits to a genuine token (bit flips, truncations, splices, of its
//   text or of its bytes, with the signature kept or made anew): byte 0
//   picks the token and the mode, bytes 1-4 the ttl and the moment, then
//   each edit is a byte and its operands; the outcome is again the check's;
// - as data, which must come back from encrypt, encrypt_at_time (at a time
//   from its first bytes), decrypt and MultiFernet.rotate, in tokens the
//   check opens under the right key at the right time.
// Any other exception, or a crash, is a finding.
#include <Python.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "embedded_python.h"
#include "fuzz_support.h"
#include "pyglue/compat.h"
#include "pyglue/ref.h"

using pyglue::Ref;

namespace {

// The check below calls only what OpenSSL 1.0.0 has too: HMAC with
// EVP_sha256, EVP_CIPHER_CTX_new/free, EVP_aes_128_cbc and
// EVP_CipherInit_ex/Update/Final_ex.
constexpr size_t header_size = 1 + 8 + 16;  // version, timestamp, IV
constexpr size_t mac_size = 32;
constexpr unsigned char version = 0x80;
constexpr int64_t max_clock_skew = 60;
// cipherel's calls release the interpreter lock from this length up.
constexpr size_t release_lock_from = 64 * 1024;
// When the genuine tokens were made.
constexpr uint64_t genuine_time = 1700000000;
const std::string genuine_data[] = {"", "x", "fifteen bytes..", "sixteen bytes...",
                                    "seventeen bytes..", std::string(40, '\0')};
constexpr size_t genuine_count = sizeof genuine_data / sizeof genuine_data[0];

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(const std::string& raw)
{
    std::string text;
    for (size_t i = 0; i < raw.size(); i += 3) {
        const size_t n = std::min<size_t>(3, raw.size() - i);
        uint32_t group = 0;
        for (size_t j = 0; j < 3; ++j)
            group = group << 8 | (j < n ? static_cast<uint8_t>(raw[i + j]) : 0);
        for (size_t j = 0; j < 4; ++j)
            text += j <= n ? alphabet[group >> (18 - 6 * j) & 63] : '=';
    }
    return text;
}

// The value of one character of the last group of four, -1 for '=' (its
// padding), -2 for anything else.
int sextet(char c, bool last)
{
    const char* at = c ? std::strchr(alphabet, c) : nullptr;
    if (at)
        return static_cast<int>(at - alphabet);
    return c == '=' && last ? -1 : -2;
}

// Strict: whole groups of four, the URL-safe alphabet, '=' only as the last
// group's padding (at most two), the bits the padding leaves over zero. So
// one text decodes to given bytes, and no other.
bool decode64(const std::string& text, std::string* raw)
{
    if (text.size() % 4 != 0)
        return false;
    raw->clear();
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        uint32_t group = 0;
        int pad = 0;
        for (size_t j = 0; j < 4; ++j) {
            const int value = sextet(text[i + j], last);
            if (value == -2 || (value >= 0 && pad > 0) || (value == -1 && j < 2))
                return false;
            pad += value == -1;
            group = group << 6 | static_cast<uint32_t>(std::max(value, 0));
        }
        if ((group & ((1u << (8 * pad)) - 1)) != 0)
            return false;
        for (int b = 0; b < 3 - pad; ++b)
            *raw += static_cast<char>(group >> (16 - 8 * b) & 0xff);
    }
    return true;
}

struct FreeContext {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// AES-128-CBC with PKCS#7 padding; false where OpenSSL refuses (a decryption
// whose padding is wrong).
bool aes128(int encrypt, const unsigned char* key, const unsigned char* iv,
            const std::string& in, std::string* out)
{
    std::unique_ptr<EVP_CIPHER_CTX, FreeContext> ctx(EVP_CIPHER_CTX_new());
    std::string buffer(in.size() + 16, '\0');
    auto* to = reinterpret_cast<unsigned char*>(&buffer[0]);
    int len = 0, last = 0;
    if (!ctx || !EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt) ||
        !EVP_CipherUpdate(ctx.get(), to, &len, reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size())) ||
        !EVP_CipherFinal_ex(ctx.get(), to + len, &last))
        return false;
    buffer.resize(static_cast<size_t>(len + last));
    *out = buffer;
    return true;
}

std::string signature(const unsigned char* key, const std::string& data)
{
    unsigned char mac[mac_size];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key, 16, reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), mac, &len) ||
        len != mac_size)
        finding("HMAC failed");
    return std::string(reinterpret_cast<char*>(mac), mac_size);
}

// A key: 16 signing bytes, then 16 encryption bytes.
struct Key {
    unsigned char bytes[32];
    std::string text() const
    {
        return encode64(std::string(reinterpret_cast<const char*>(bytes), 32));
    }
};

Key make_key(int seed, int step)
{
    Key key;
    for (int i = 0; i < 32; ++i)
        key.bytes[i] = static_cast<unsigned char>(seed + step * i);
    return key;
}

uint64_t read_big_endian(const std::string& raw, size_t at)
{
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i)
        value = value << 8 | static_cast<uint8_t>(raw[at + i]);
    return value;
}

// The raw token of `data`, unsigned, at `timestamp` with the IV given.
std::string seal_body(const Key& key, const std::string& data, uint64_t timestamp,
                      const std::string& iv)
{
    std::string body(1, static_cast<char>(version));
    for (int shift = 56; shift >= 0; shift -= 8)
        body += static_cast<char>(timestamp >> shift & 0xff);
    body += iv;
    std::string cipher_text;
    if (!aes128(1, key.bytes + 16, reinterpret_cast<const unsigned char*>(iv.data()), data,
                &cipher_text))
        finding("AES encryption failed");
    return body + cipher_text;
}

// What the check makes of a token's bytes under a key.
struct Checked {
    bool signed_ok = false;  // version, length and signature right
    bool opened = false;     // and the padding too
    uint64_t timestamp = 0;
    std::string data;
};

Checked check_raw(const Key& key, const std::string& raw)
{
    Checked out;
    if (raw.size() < header_size + 16 + mac_size || static_cast<uint8_t>(raw[0]) != version ||
        (raw.size() - header_size - mac_size) % 16 != 0)
        return out;
    const std::string body = raw.substr(0, raw.size() - mac_size);
    if (signature(key.bytes, body) != raw.substr(body.size()))
        return out;
    out.signed_ok = true;
    out.timestamp = read_big_endian(raw, 1);
    out.opened = aes128(0, key.bytes + 16, reinterpret_cast<const unsigned char*>(raw.data() + 9),
                        body.substr(header_size), &out.data);
    return out;
}

Checked check_text(const Key& key, const std::string& text)
{
    std::string raw;
    return decode64(text, &raw) ? check_raw(key, raw) : Checked();
}

// Whether a token of `timestamp` opens at `now` with `ttl`: not older than
// ttl seconds, not more than the allowed skew ahead of now. Wide arithmetic:
// a timestamp near 2**64 must not wrap around.
bool in_window(uint64_t timestamp, int64_t ttl, int64_t now)
{
    const __int128 at = timestamp;
    return at + ttl >= now && at <= static_cast<__int128>(now) + max_clock_skew;
}

struct Target {
    Key key, other;
    PyObject* fernet;        // under key
    PyObject* other_fernet;  // under other
    PyObject* multi;         // MultiFernet([other_fernet, fernet])
    PyObject* fernet_type;
    PyObject* invalid_token;
    std::string genuine[genuine_count];  // token texts under key
};

PyObject* new_fernet(PyObject* type, const Key& key)
{
    const std::string text = key.text();
    Ref arg = Ref::steal(
        PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    PyObject* made = arg ? PyObject_CallFunctionObjArgs(type, arg.get(), nullptr) : nullptr;
    if (!made)
        finding("Fernet(key) of a good key");
    return made;
}

const Target& target()
{
    static const Target t = [] {
        ensure_python();
        Target made;
        made.key = make_key(3, 7);
        made.other = make_key(250, 13);
        made.fernet_type = module_attribute("cipherel", "Fernet");
        made.invalid_token = module_attribute("cipherel", "InvalidToken");
        made.fernet = new_fernet(made.fernet_type, made.key);
        made.other_fernet = new_fernet(made.fernet_type, made.other);
        Ref multi_type = Ref::steal(module_attribute("cipherel", "MultiFernet"));
        Ref list = Ref::steal(Py_BuildValue("[OO]", made.other_fernet, made.fernet));
        made.multi = list ? PyObject_CallFunctionObjArgs(multi_type.get(), list.get(), nullptr)
                          : nullptr;
        if (!made.multi)
            finding("MultiFernet of two");
        for (size_t i = 0; i < genuine_count; ++i) {
            const std::string body = seal_body(made.key, genuine_data[i], genuine_time,
                                               std::string(16, static_cast<char>(0x40 + i)));
            made.genuine[i] = encode64(body + signature(made.key.bytes, body));
        }
        return made;
    }();
    return t;
}

Ref bytes_of(const std::string& s)
{
    Ref made = Ref::steal(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    if (!made)
        finding("cannot make a byte string");
    return made;
}

std::string string_of(PyObject* obj, const char* what)
{
    if (!obj || !PyBytes_Check(obj))
        finding(what);
    return std::string(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
}

Ref int_of(long long value)
{
    Ref made = Ref::steal(PyLong_FromLongLong(value));
    if (!made)
        finding("cannot make an int");
    return made;
}

// The result of a call that must give data or raise InvalidToken: the data
// is `expected` where `opens`, InvalidToken otherwise.
void expect_data(PyObject* result, bool opens, const std::string& expected, const char* what)
{
    Ref got = Ref::steal(result);
    if (!got) {
        if (opens || !PyErr_ExceptionMatches(target().invalid_token))
            finding(what);
        PyErr_Clear();
        return;
    }
    if (!opens || string_of(got.get(), what) != expected)
        finding(what);
}

void expect_timestamp(PyObject* result, bool signed_ok, uint64_t expected, const char* what)
{
    Ref got = Ref::steal(result);
    if (!got) {
        if (signed_ok || !PyErr_ExceptionMatches(target().invalid_token))
            finding(what);
        PyErr_Clear();
        return;
    }
    Ref want = Ref::steal(PyLong_FromUnsignedLongLong(expected));
    if (!signed_ok || !want || PyObject_RichCompareBool(got.get(), want.get(), Py_EQ) != 1)
        finding(what);
}

PyObject* call(PyObject* obj, const char* method, PyObject* a, PyObject* b = nullptr,
               PyObject* c = nullptr)
{
    return PyObject_CallMethod(obj, const_cast<char*>(method),
                               const_cast<char*>(c ? "(OOO)" : b ? "(OO)" : "(O)"), a, b, c);
}

// A token text through every opening call, against the check: under the
// fixed key with no time limit, at `now` with `ttl`, for its timestamp, and
// through MultiFernet, whose second key is the fixed one.
void check_token(const std::string& text, int64_t ttl, int64_t now)
{
    const Target& t = target();
    const Checked mine = check_text(t.key, text);
    const Checked other = check_text(t.other, text);
    Ref token = bytes_of(text);
    Ref ttl_obj = int_of(ttl), now_obj = int_of(now);
    expect_data(call(t.fernet, "decrypt", token.get()), mine.opened, mine.data, "decrypt");
    expect_data(call(t.fernet, "decrypt_at_time", token.get(), ttl_obj.get(), now_obj.get()),
                mine.opened && in_window(mine.timestamp, ttl, now), mine.data, "decrypt_at_time");
    expect_timestamp(call(t.fernet, "extract_timestamp", token.get()), mine.signed_ok,
                     mine.timestamp, "extract_timestamp");
    const Checked& first = other.signed_ok ? other : mine;
    expect_data(call(t.multi, "decrypt", token.get()), first.opened, first.data,
                "MultiFernet.decrypt");
}

// The input as a key, bytes and (on Python 3) text.
void check_key(const std::string& text)
{
    const Target& t = target();
    std::string raw;
    const bool good = text.size() == 44 && decode64(text, &raw) && raw.size() == 32;
    Ref args[2] = {bytes_of(text)};
#if PY_MAJOR_VERSION >= 3
    args[1] = Ref::steal(PyUnicode_DecodeLatin1(text.data(), static_cast<Py_ssize_t>(text.size()),
                                                nullptr));
    if (!args[1])
        finding("cannot make a text key");
#endif
    for (const Ref& arg : args) {
        if (!arg)
            continue;
        Ref made = Ref::steal(PyObject_CallFunctionObjArgs(t.fernet_type, arg.get(), nullptr));
        if (!made) {
            if (good || !PyErr_ExceptionMatches(PyExc_ValueError))
                finding("Fernet(key): not ValueError, or refused a good key");
            PyErr_Clear();
            continue;
        }
        if (!good)
            finding("Fernet(key) took a bad key");
        Key key;
        std::memcpy(key.bytes, raw.data(), 32);
        const std::string token =
            string_of(Ref::steal(call(made.get(), "encrypt", bytes_of(text).get())).get(),
                      "encrypt under a fuzzed key");
        const Checked opened = check_text(key, token);
        if (!opened.opened || opened.data != text)
            finding("a fuzzed key's token does not open under its bytes");
    }
}

// Reads the input front to back; zeros past its end.
class Reader {
public:
    explicit Reader(const std::string& input) : input_(input) {}
    bool more() const { return at_ < input_.size(); }
    uint8_t byte() { return more() ? static_cast<uint8_t>(input_[at_++]) : 0; }
    unsigned pair()
    {
        const unsigned high = byte();
        return high << 8 | byte();
    }
    // A position in a string of `size` bytes, its end included.
    size_t position(size_t size) { return pair() % (size + 1); }
    std::string take(size_t n)
    {
        const std::string taken = input_.substr(at_, n);
        at_ += taken.size();
        return taken;
    }

private:
    const std::string& input_;
    size_t at_ = 0;
};

enum class Mode { text, raw, resigned };

// Genuine token number `pick` (modulo their count): its text in text mode,
// else its bytes.
std::string genuine(uint8_t pick, Mode mode)
{
    const std::string& text = target().genuine[pick % genuine_count];
    std::string raw;
    if (mode == Mode::text)
        return text;
    if (!decode64(text, &raw))
        finding("a genuine token does not decode");
    return raw;
}

// A byte for an overwrite: in the text, a character of the alphabet or '='.
char new_byte(Reader& in, Mode mode)
{
    const uint8_t b = in.byte();
    if (mode != Mode::text)
        return static_cast<char>(b);
    return b % 65 < 64 ? alphabet[b % 65] : '=';
}

// One edit of `s`, read from the input: a bit flip, a truncation, a
// deletion, an insertion of input bytes, an overwrite, or a splice of a
// piece of another genuine token (text or bytes, as `s`).
void edit(std::string& s, Reader& in, Mode mode)
{
    switch (in.byte() % 6) {
    case 0: {
        const size_t at = in.position(s.size());
        const int bit = in.byte() % 8;
        if (at < s.size())
            s[at] = static_cast<char>(s[at] ^ (1 << bit));
        break;
    }
    case 1:
        s.resize(in.position(s.size()));
        break;
    case 2: {
        const size_t at = in.position(s.size());
        s.erase(at, in.byte() % 16);
        break;
    }
    case 3: {
        const size_t at = in.position(s.size());
        s.insert(at, in.take(in.byte() % 16));
        break;
    }
    case 4: {
        const size_t at = in.position(s.size());
        const char b = new_byte(in, mode);
        if (at < s.size())
            s[at] = b;
        break;
    }
    default: {
        std::string other = genuine(in.byte(), mode);
        const size_t from = in.position(other.size());
        const size_t length = in.byte() % 64;
        s.insert(in.position(s.size()), other.substr(from, length));
        break;
    }
    }
}

// Edits of a genuine token: byte 0 picks it and the mode, bytes 1-4 the ttl
// and the moment to open it at, the rest are edits. In text mode they apply
// to the text; in raw mode to the bytes, signature included, then encoded;
// resigned, to the bytes before the signature, which is then made anew, so
// that the edits reach the version, time, length and padding checks.
void check_edits(const std::string& input)
{
    const Target& t = target();
    Reader in(input);
    const uint8_t pick = in.byte();
    const Mode mode = static_cast<Mode>(pick / genuine_count % 3);
    const int64_t ttl = static_cast<int16_t>(in.pair());
    const int64_t now = static_cast<int64_t>(genuine_time) + static_cast<int16_t>(in.pair());
    std::string token = genuine(pick, mode);
    if (mode == Mode::resigned)
        token.resize(token.size() - mac_size);
    while (in.more())
        edit(token, in, mode);
    if (mode == Mode::resigned)
        token += signature(t.key.bytes, token);
    check_token(mode == Mode::text ? token : encode64(token), ttl, now);
}

// A token's check must give `data` at `timestamp`.
void expect_token(const Key& key, const std::string& token, const std::string& data,
                  uint64_t earliest, uint64_t latest, const char* what)
{
    const Checked opened = check_text(key, token);
    if (!opened.opened || opened.data != data || opened.timestamp < earliest ||
        opened.timestamp > latest)
        finding(what);
}

// The input as data: through encrypt_at_time (at the time its first four
// bytes give), decrypt, decrypt_at_time, encrypt and MultiFernet.rotate.
void check_round_trip(const std::string& data)
{
    const Target& t = target();
    Reader in(data);
    const uint64_t high = in.pair();
    const uint64_t at = high << 16 | in.pair();
    Ref plain = bytes_of(data), at_obj = int_of(static_cast<long long>(at)),
        zero = int_of(0);
    Ref token_obj = Ref::steal(call(t.fernet, "encrypt_at_time", plain.get(), at_obj.get()));
    const std::string token = string_of(token_obj.get(), "encrypt_at_time");
    expect_token(t.key, token, data, at, at, "encrypt_at_time: not the data at that time");
    expect_data(call(t.fernet, "decrypt", token_obj.get()), true, data, "decrypt of a new token");
    expect_data(call(t.fernet, "decrypt_at_time", token_obj.get(), zero.get(), at_obj.get()),
                true, data, "decrypt_at_time with ttl 0 at the same second");

    const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
    Ref fresh = Ref::steal(call(t.fernet, "encrypt", plain.get()));
    const uint64_t after = static_cast<uint64_t>(std::time(nullptr));
    expect_token(t.key, string_of(fresh.get(), "encrypt"), data, before, after,
                 "encrypt: not the data now");

    Ref rotated = Ref::steal(call(t.multi, "rotate", token_obj.get()));
    expect_token(t.other, string_of(rotated.get(), "rotate"), data, at, at,
                 "rotate: not the data at the same time under the first key");
    expect_data(call(t.fernet, "decrypt", rotated.get()), false, data,
                "the second key opened a rotated token");
    expect_data(call(t.multi, "decrypt", rotated.get()), true, data,
                "MultiFernet.decrypt of a rotated token");
}

// Whether an input is one of the one in 64 that check_large takes: by a hash,
// as the fuzzer's inputs often share their first bytes.
bool one_in_64(const std::string& input)
{
    uint32_t h = 2166136261u;
    for (char c : input)
        h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    return !input.empty() && h % 64 == 0;
}

// One input in 64, repeated past the length from which the calls release the
// interpreter lock: encrypt, decrypt and rotate, and the token with one bit
// flipped in its signature. Not through the check here: over such lengths its
// instrumented loops would take most of the fuzzer's time.
void check_large(const std::string& input)
{
    const Target& t = target();
    if (!one_in_64(input))
        return;
    std::string large;
    while (large.size() <= release_lock_from)
        large += input;
    Ref plain = bytes_of(large);
    Ref token = Ref::steal(call(t.fernet, "encrypt", plain.get()));
    std::string flipped = string_of(token.get(), "encrypt of a large text");
    expect_data(call(t.fernet, "decrypt", token.get()), true, large, "decrypt of a large token");
    Ref rotated = Ref::steal(call(t.multi, "rotate", token.get()));
    if (!rotated)
        finding("rotate of a large token");
    expect_data(call(t.multi, "decrypt", rotated.get()), true, large,
                "MultiFernet.decrypt of a large rotated token");
    flipped[flipped.size() - 3] ^= 1;
    expect_data(call(t.fernet, "decrypt", bytes_of(flipped).get()), false, large,
                "decrypt of a large token with a bit flipped");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    check_token(input, max_clock_skew, static_cast<int64_t>(genuine_time) + 30);
    check_key(input);
    check_edits(input);
    check_round_trip(input);
    check_large(input);
    return 0;
}
