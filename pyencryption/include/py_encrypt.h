/* Cipher core of the cipherel module: AES-256-CBC over libcrypto with a key
 * and IV derived from a key text and built-in material, key generation, and
 * the primitives of the token format. It knows no interpreter objects and
 * keeps no state (but a test's wipe observer), so calls may overlap.
 * Results are heap buffers that the caller releases with free() (a key
 * through py_key_buffer, which wipes it first); a failure returns null after
 * one line on stdout. Every copy the core makes of a key text, a key or a
 * plain text is wiped before its memory is given up. */
#ifndef PY_ENCRYPT_H
#define PY_ENCRYPT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

static const uint32_t HARD_KEY_LEN = 16; /* built-in key material, bytes */
static const uint32_t KEY_DATA_LEN = 48; /* bytes handed to the key derivation */
static const uint32_t KEY_SIZE = 32;     /* AES-256 key; the derivation must report this */
static const uint32_t IV_SIZE = 16;      /* the AES block */
static const uint32_t HASH_ROUNDS = 1000; /* iterations of the key derivation */
static const uint32_t KEY_GEN_DRAWS = 64; /* random draws py_key_gen makes at most */

/* Encrypts *plain_text_len bytes (a multiple of 16: padding is the caller's
 * business) under the zero-terminated key text. On success *plain_text_len
 * holds the result length; on failure it is left as it was. */
unsigned char* py_encrypt(const unsigned char* plain_text, const char* key_data,
                          int* plain_text_len);

/* The inverse of py_encrypt, with the same length convention. */
unsigned char* py_decrypt(const unsigned char* cipher_text, const char* key_data,
                          int* cipher_text_len);

/* A fresh random 32-byte key followed by a zero byte (KEY_SIZE + 1 bytes,
 * which the caller wipes before freeing: py_key_buffer does). The key holds
 * no zero byte of its own, so all of it counts when it serves as a key text:
 * a draw whose key has one (about one in eight) is thrown away for a new
 * draw. A source whose first KEY_GEN_DRAWS draws all have one counts as
 * failed and gets the line of a failed random draw. */
unsigned char* py_key_gen(void);

#ifdef __cplusplus
}

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdlib>
#include <memory>

/* Every wipe of key material, plain text and data derived from them that the
 * core makes goes through py_wipe: OPENSSL_cleanse, then a word to the
 * observer if one is set. `what` names the buffer (a fixed string). */
void py_wipe(void* buffer, size_t size, const char* what);

/* Test seam: `observer` hears of every wipe right after it, with the wiped
 * bytes still in place; null (the default) for none. Set it only while no
 * other thread is in the core. */
using py_wipe_observer = void (*)(const char* what, const void* buffer, size_t size);
void py_observe_wipes(py_wipe_observer observer);

/* Wipes a buffer of the caller's (a stack array) when it goes out of scope,
 * on every path out. */
class py_wipe_on_exit {
public:
    py_wipe_on_exit(void* buffer, size_t size, const char* what)
        : buffer_(buffer), size_(size), what_(what)
    {
    }
    py_wipe_on_exit(const py_wipe_on_exit&) = delete;
    py_wipe_on_exit& operator=(const py_wipe_on_exit&) = delete;
    ~py_wipe_on_exit() { py_wipe(buffer_, size_, what_); }

private:
    void* buffer_;
    size_t size_;
    const char* what_;
};

/* A zeroed heap buffer that wipes its bytes before it frees them, for plain
 * text and key material. Empty (null) until allocate succeeds. */
class py_wiped_buffer {
public:
    explicit py_wiped_buffer(const char* what) : what_(what) {}
    py_wiped_buffer(const py_wiped_buffer&) = delete;
    py_wiped_buffer& operator=(const py_wiped_buffer&) = delete;
    ~py_wiped_buffer() { clear(); }

    /* Wipes and frees what it held, then holds `size` zero bytes; false
     * (holding nothing) when memory runs out. */
    bool allocate(size_t size);
    void clear();
    unsigned char* get() const { return bytes_; }
    size_t size() const { return size_; }

private:
    unsigned char* bytes_ = nullptr;
    size_t size_ = 0;
    const char* what_;
};

/* Owns a buffer the core returned, releasing it with free(). */
struct py_encrypt_free {
    void operator()(unsigned char* buffer) const { std::free(buffer); }
};
using py_encrypt_buffer = std::unique_ptr<unsigned char, py_encrypt_free>;

/* Owns a key from py_key_gen: wipes it, then frees it. */
struct py_key_free {
    void operator()(unsigned char* key) const
    {
        py_wipe(key, KEY_SIZE + 1, "py_key_gen key");
        std::free(key);
    }
};
using py_key_buffer = std::unique_ptr<unsigned char, py_key_free>;

/* The entries below let a caller derive once and cipher many times, into a
 * buffer of its own; py_encrypt and py_decrypt are made of them. */

enum class py_direction { encrypt, decrypt };

/* AES key and IV derived from a key text. Plain data, so that it can live
 * inside an interpreter object; its holder wipes it with OPENSSL_cleanse. */
struct py_cipher_key {
    unsigned char key[KEY_SIZE];
    unsigned char iv[IV_SIZE];
};

/* A py_cipher_key on the stack, wiped when it goes out of scope. */
struct py_scoped_key : py_cipher_key {
    py_scoped_key() = default;
    py_scoped_key(const py_scoped_key&) = delete;
    py_scoped_key& operator=(const py_scoped_key&) = delete;
    ~py_scoped_key() { py_wipe(static_cast<py_cipher_key*>(this), sizeof(py_cipher_key), "py_scoped_key"); }
};

/* Derives key and IV from the zero-terminated key text as py_encrypt does:
 * up to its first zero byte, at most 32 bytes of it count. */
bool py_derive_key(const char* key_data, py_cipher_key* out);

/* Whether `length` input bytes may be ciphered in `direction`: py_encrypt's
 * result, with its reserve, must fit an int. */
bool py_cipher_length_ok(py_direction direction, int length);

/* Ciphers `length` bytes (checked by py_cipher_length_ok) from `in` into
 * `out`, which has room for `length` bytes; on success exactly `length`
 * bytes were written. Whole blocks only: any other length fails at the final
 * step, as py_encrypt does, with what was written by then wiped. Calls no
 * interpreter function, so it may run with the interpreter lock released. */
bool py_cipher_into(py_direction direction, const py_cipher_key& key, const unsigned char* in,
                    int length, unsigned char* out);

/* The primitives of the token format (py_fernet.h). Unlike the entries
 * above they print nothing: a token that fails to open must not say why.
 * None touches state shared between calls but py_random_bytes, whose source
 * OpenSSL 1.0.0 guards only when the host set locking callbacks: call it with
 * the interpreter lock held. */
static const uint32_t AES128_KEY_SIZE = 16;
static const uint32_t HMAC_SHA256_SIZE = 32;

/* `size` bytes from the random source; false when it fails. */
bool py_random_bytes(unsigned char* out, size_t size);

/* AES-128-CBC with PKCS #7 padding from `in` into `out`, which has room for
 * `length` + 16 bytes; *written receives the count. Encrypting writes
 * `length` rounded up to the next whole block; decrypting fails on a length
 * that is not whole blocks and on bad padding (the text written by then is
 * the caller's to wipe). Lengths beyond INT_MAX - 16 fail. */
bool py_aes128_cbc(py_direction direction, const unsigned char* key, const unsigned char* iv,
                   const unsigned char* in, size_t length, unsigned char* out, size_t* written);

/* HMAC-SHA256 of `length` bytes under a key of `key_size` bytes, into `mac`
 * (HMAC_SHA256_SIZE bytes). */
bool py_hmac_sha256(const unsigned char* key, size_t key_size, const unsigned char* data,
                    size_t length, unsigned char* mac);
#endif

#endif
