/* The token format of cipherel.Fernet, as bytes: no interpreter objects, so
 * GoogleTest tests it on its own and the module may run it with the
 * interpreter lock released. A token is the URL-safe base64 (with '='
 * padding) of
 *   0x80 | timestamp (64-bit big-endian seconds) | IV (16) |
 *   AES-128-CBC of the data with PKCS #7 padding | HMAC-SHA256 of all before it
 * under a 32-byte key whose first half signs and second half encrypts.
 * Opening checks base64, version, length and time window, then the
 * signature, and decrypts only a token whose signature passed; every failure
 * is the same `invalid`, so that none tells which check failed. */
#ifndef PY_FERNET_H
#define PY_FERNET_H

#include <cstddef>
#include <cstdint>

#include "py_encrypt.h"

static const size_t FERNET_KEY_SIZE = 32;       /* signing key, then encryption key */
static const size_t FERNET_KEY_TEXT_SIZE = 44;  /* the key as base64 text */
static const unsigned char FERNET_VERSION = 0x80;
static const size_t FERNET_HEADER_SIZE = 1 + 8 + IV_SIZE;  /* version, timestamp, IV */
/* A token's bytes: header, at least one block, signature. */
static const size_t FERNET_MIN_SIZE = FERNET_HEADER_SIZE + IV_SIZE + HMAC_SHA256_SIZE;
/* The longest data a token takes: its padded cipher text must fit an int. */
static const size_t FERNET_MAX_DATA = 0x7fffffff - 2 * IV_SIZE;

/* Signing and encryption keys; plain data so that it can live inside an
 * interpreter object, whose holder wipes it. */
struct py_fernet_key {
    unsigned char signing[AES128_KEY_SIZE];
    unsigned char encryption[AES128_KEY_SIZE];
};

/* The timestamps a token may carry to open: from `earliest` to `latest`,
 * both included; earliest > latest admits none. */
struct py_fernet_window {
    uint64_t earliest;
    uint64_t latest;
};
static const py_fernet_window FERNET_ANY_TIME = {0, UINT64_MAX};

enum class py_fernet_status { ok, invalid, no_memory };

/* URL-safe base64 ('-' and '_'), padded with '=' to whole groups of four. */
size_t py_base64url_size(size_t length);
void py_base64url_encode(const unsigned char* in, size_t length, char* out);
/* Strict: whole groups of four, the URL-safe alphabet only, '=' only as the
 * padding of the last group, and the bits the padding leaves unused zero, so
 * that every byte string has one text. `out` has room for length / 4 * 3
 * bytes; *written receives the count. */
bool py_base64url_decode(const char* in, size_t length, unsigned char* out, size_t* written);

/* A key from its text: exactly 44 characters of padded URL-safe base64 that
 * decode to 32 bytes. The decoded copy is wiped. */
bool py_fernet_parse_key(const char* text, size_t length, py_fernet_key* key);

/* Whether two byte runs are equal, in a time that depends on `length` alone. */
bool py_equal_in_constant_time(const unsigned char* a, const unsigned char* b, size_t length);

/* The length of the token text for `length` bytes of data (at most
 * FERNET_MAX_DATA). */
size_t py_fernet_token_size(size_t length);

/* Writes the token text of the data under `key` at `timestamp` with `iv`
 * (IV_SIZE bytes) into `out`, which has room for py_fernet_token_size
 * bytes. Fails on data beyond FERNET_MAX_DATA, a libcrypto failure and want
 * of memory. */
bool py_fernet_encrypt(const py_fernet_key& key, uint64_t timestamp, const unsigned char* iv,
                       const unsigned char* data, size_t length, char* out);

/* The data of an opened token, in a buffer that wipes it, with its timestamp. */
struct py_fernet_opened {
    py_fernet_opened() : data("fernet data") {}
    py_wiped_buffer data;
    size_t length = 0;
    uint64_t timestamp = 0;
};

/* Opens the token text with the first of `count` keys that signed it and
 * decrypts it; its timestamp must be within `window`. */
py_fernet_status py_fernet_open(const py_fernet_key* const* keys, size_t count, const char* token,
                                size_t length, const py_fernet_window& window,
                                py_fernet_opened* opened);

/* The timestamp of a token text that one of the keys signed, nothing
 * decrypted and no time checked. */
py_fernet_status py_fernet_timestamp(const py_fernet_key* const* keys, size_t count,
                                     const char* token, size_t length, uint64_t* timestamp);

#endif
