// The token format over the cipher core's primitives (py_encrypt.h): the
// byte layout, base64 and the order of the checks. No libcrypto call is made
// here, so the 1.0.0 list in py_encrypt.cpp covers this unit too.
#include "py_fernet.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr char base64url_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The 6-bit value of each base64url character; `not_sextet` for any other.
constexpr unsigned char not_sextet = 0xff;

struct SextetTable {
    unsigned char value[256] = {};
    constexpr SextetTable()
    {
        for (unsigned char& v : value)
            v = not_sextet;
        for (unsigned i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(base64url_alphabet[i])] = static_cast<unsigned char>(i);
    }
};

constexpr SextetTable sextets;

unsigned sextet(char c)
{
    return sextets.value[static_cast<unsigned char>(c)];
}

// One group of four characters into up to three bytes at *out; `padding`
// is how many of the group's last characters are '='. Branch-free on the
// characters: token texts are random, and a mispredicted branch per
// character costs more than the rest of the decoding.
bool decode_group(const char* in, size_t padding, unsigned char** out)
{
    uint32_t group = 0, invalid = 0;
    for (size_t i = 0; i < 4; ++i) {
        const unsigned value = i < 4 - padding ? sextet(in[i]) : 0;
        invalid |= value;
        group = group << 6 | (value & 63);
    }
    // The bits below the last whole byte must be zero: one text a byte string.
    const uint32_t unused = padding == 2 ? 0xffff : padding == 1 ? 0xff : 0;
    if ((invalid & 0x80) || (group & unused))
        return false;
    for (size_t i = 0; i < 3 - padding; ++i)
        *(*out)++ = static_cast<unsigned char>(group >> (16 - 8 * i));
    return true;
}

void put_u64(unsigned char* p, uint64_t value)
{
    for (int i = 7; i >= 0; --i, value >>= 8)
        p[i] = static_cast<unsigned char>(value);
}

uint64_t get_u64(const unsigned char* p)
{
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = value << 8 | p[i];
    return value;
}

size_t raw_token_size(size_t length)
{
    return FERNET_HEADER_SIZE + (length / IV_SIZE + 1) * IV_SIZE + HMAC_SHA256_SIZE;
}

// A token's bytes, decoded and of the right form, its signature not yet checked.
struct Token {
    py_encrypt_buffer bytes;
    size_t size = 0;

    uint64_t timestamp() const { return get_u64(bytes.get() + 1); }
    const unsigned char* iv() const { return bytes.get() + 9; }
    const unsigned char* cipher_text() const { return bytes.get() + FERNET_HEADER_SIZE; }
    size_t cipher_text_size() const { return signed_size() - FERNET_HEADER_SIZE; }
    size_t signed_size() const { return size - HMAC_SHA256_SIZE; }
    const unsigned char* mac() const { return bytes.get() + signed_size(); }
};

py_fernet_status decode_token(const char* text, size_t length, Token* token)
{
    // Text too short for any token fails before anything is allocated.
    if (length % 4 != 0 || length / 4 * 3 < FERNET_MIN_SIZE)
        return py_fernet_status::invalid;
    token->bytes.reset(static_cast<unsigned char*>(std::malloc(length / 4 * 3)));
    if (!token->bytes)
        return py_fernet_status::no_memory;
    if (!py_base64url_decode(text, length, token->bytes.get(), &token->size) ||
        token->size < FERNET_MIN_SIZE || token->bytes.get()[0] != FERNET_VERSION ||
        token->cipher_text_size() % IV_SIZE != 0)
        return py_fernet_status::invalid;
    return py_fernet_status::ok;
}

bool signed_by(const py_fernet_key& key, const Token& token)
{
    unsigned char mac[HMAC_SHA256_SIZE];
    // For a forged token this is the signature its forger could not make.
    py_wipe_on_exit wipe_mac(mac, sizeof mac, "fernet mac");
    return py_hmac_sha256(key.signing, sizeof key.signing, token.bytes.get(), token.signed_size(),
                          mac) &&
           py_equal_in_constant_time(mac, token.mac(), HMAC_SHA256_SIZE);
}

// Called only once the signature has passed. Bad padding, which only a
// holder of the key can produce, leaves nothing behind: the buffer wipes.
py_fernet_status decrypt_signed(const py_fernet_key& key, const Token& token,
                                py_fernet_opened* opened)
{
    if (!opened->data.allocate(token.cipher_text_size() + IV_SIZE))
        return py_fernet_status::no_memory;
    if (!py_aes128_cbc(py_direction::decrypt, key.encryption, token.iv(), token.cipher_text(),
                       token.cipher_text_size(), opened->data.get(), &opened->length)) {
        opened->data.clear();
        opened->length = 0;
        return py_fernet_status::invalid;
    }
    opened->timestamp = token.timestamp();
    return py_fernet_status::ok;
}

}  // namespace

size_t py_base64url_size(size_t length) { return (length + 2) / 3 * 4; }

void py_base64url_encode(const unsigned char* in, size_t length, char* out)
{
    for (size_t i = 0; i < length; i += 3) {
        const size_t left = length - i;
        uint32_t group = static_cast<uint32_t>(in[i]) << 16;
        if (left > 1)
            group |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (left > 2)
            group |= in[i + 2];
        *out++ = base64url_alphabet[group >> 18];
        *out++ = base64url_alphabet[group >> 12 & 63];
        *out++ = left > 1 ? base64url_alphabet[group >> 6 & 63] : '=';
        *out++ = left > 2 ? base64url_alphabet[group & 63] : '=';
    }
}

bool py_base64url_decode(const char* in, size_t length, unsigned char* out, size_t* written)
{
    if (length % 4 != 0)
        return false;
    unsigned char* start = out;
    for (size_t i = 0; i < length; i += 4) {
        size_t padding = 0;
        if (i + 4 == length)
            padding = in[i + 3] != '=' ? 0 : in[i + 2] != '=' ? 1 : 2;
        if (!decode_group(in + i, padding, &out))
            return false;
    }
    *written = static_cast<size_t>(out - start);
    return true;
}

bool py_fernet_parse_key(const char* text, size_t length, py_fernet_key* key)
{
    unsigned char raw[FERNET_KEY_TEXT_SIZE / 4 * 3];
    py_wipe_on_exit wipe_raw(raw, sizeof raw, "fernet key bytes");
    size_t written = 0;
    if (length != FERNET_KEY_TEXT_SIZE || !py_base64url_decode(text, length, raw, &written) ||
        written != FERNET_KEY_SIZE)
        return false;
    std::memcpy(key->signing, raw, sizeof key->signing);
    std::memcpy(key->encryption, raw + sizeof key->signing, sizeof key->encryption);
    return true;
}

bool py_equal_in_constant_time(const unsigned char* a, const unsigned char* b, size_t length)
{
    // Volatile, so that the compiler cannot stop at the first difference.
    volatile unsigned char difference = 0;
    for (size_t i = 0; i < length; ++i)
        difference = static_cast<unsigned char>(difference | (a[i] ^ b[i]));
    return difference == 0;
}

size_t py_fernet_token_size(size_t length) { return py_base64url_size(raw_token_size(length)); }

bool py_fernet_encrypt(const py_fernet_key& key, uint64_t timestamp, const unsigned char* iv,
                       const unsigned char* data, size_t length, char* out)
{
    if (length > FERNET_MAX_DATA)
        return false;
    const size_t size = raw_token_size(length);
    py_encrypt_buffer raw(static_cast<unsigned char*>(std::malloc(size)));
    if (!raw)
        return false;
    unsigned char* p = raw.get();
    p[0] = FERNET_VERSION;
    put_u64(p + 1, timestamp);
    std::memcpy(p + 9, iv, IV_SIZE);
    const size_t signed_size = size - HMAC_SHA256_SIZE;
    size_t written = 0;
    if (!py_aes128_cbc(py_direction::encrypt, key.encryption, iv, data, length,
                       p + FERNET_HEADER_SIZE, &written) ||
        FERNET_HEADER_SIZE + written != signed_size ||
        !py_hmac_sha256(key.signing, sizeof key.signing, p, signed_size, p + signed_size))
        return false;
    py_base64url_encode(p, size, out);
    return true;
}

py_fernet_status py_fernet_open(const py_fernet_key* const* keys, size_t count, const char* token,
                                size_t length, const py_fernet_window& window,
                                py_fernet_opened* opened)
{
    Token decoded;
    py_fernet_status status = decode_token(token, length, &decoded);
    if (status != py_fernet_status::ok)
        return status;
    const uint64_t timestamp = decoded.timestamp();
    if (timestamp < window.earliest || timestamp > window.latest)
        return py_fernet_status::invalid;
    // Two keys may share a signing half: one whose decryption fails hands
    // over to the next.
    for (size_t i = 0; i < count; ++i) {
        if (!signed_by(*keys[i], decoded))
            continue;
        status = decrypt_signed(*keys[i], decoded, opened);
        if (status != py_fernet_status::invalid)
            return status;
    }
    return py_fernet_status::invalid;
}

py_fernet_status py_fernet_timestamp(const py_fernet_key* const* keys, size_t count,
                                     const char* token, size_t length, uint64_t* timestamp)
{
    Token decoded;
    const py_fernet_status status = decode_token(token, length, &decoded);
    if (status != py_fernet_status::ok)
        return status;
    for (size_t i = 0; i < count; ++i) {
        if (signed_by(*keys[i], decoded)) {
            *timestamp = decoded.timestamp();
            return py_fernet_status::ok;
        }
    }
    return py_fernet_status::invalid;
}
