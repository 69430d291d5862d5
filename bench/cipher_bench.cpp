// The native floor of one cipherel call: what no implementation of it can
// avoid (one EVP_BytesToKey of 1000 rounds plus AES-256-CBC of the data, with
// a fresh context), next to the cipher core itself: its C entries, which
// derive at every call, and py_cipher_into under a key derived once (what
// Cipher runs). Beside them the floor of a Fernet token: a random IV,
// AES-128-CBC with PKCS#7 padding, HMAC-SHA256 and URL-safe base64, made and
// opened in one pass each. bench_cipherel.py runs the Floor and FernetFloor
// entries with --benchmark_format=json and sets EncryptionImpl's and
// Fernet's timings against them.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "py_encrypt.h"

namespace {

const unsigned char kSalt[8] = {1, 2, 3, 4, 5, 6, 7, 8};

struct FreeContext {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

void derive(unsigned char* key, unsigned char* iv)
{
    unsigned char data[KEY_DATA_LEN] = {'m', 'a', 't', 'e', 'r', 'i', 'a', 'l', 'k', 'e', 'y'};
    if (EVP_BytesToKey(EVP_aes_256_cbc(), EVP_sha256(), kSalt, data, KEY_DATA_LEN, HASH_ROUNDS,
                       key, iv) != static_cast<int>(KEY_SIZE))
        std::abort();
}

void aes(int encrypt, const unsigned char* key, const unsigned char* iv,
         const std::vector<unsigned char>& in, std::vector<unsigned char>& out)
{
    std::unique_ptr<EVP_CIPHER_CTX, FreeContext> ctx(EVP_CIPHER_CTX_new());
    int len = 0, last = 0;
    if (!ctx || !EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypt))
        std::abort();
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    if (!EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) ||
        !EVP_CipherFinal_ex(ctx.get(), out.data() + len, &last))
        std::abort();
}

void set_bytes(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Derive(benchmark::State& state)
{
    unsigned char key[KEY_SIZE], iv[16];
    for (auto _ : state) {
        derive(key, iv);
        benchmark::DoNotOptimize(key);
    }
}

void RawAes(benchmark::State& state, int encrypt)
{
    std::vector<unsigned char> in(state.range(0), 0x5a), out(state.range(0) + 16);
    unsigned char key[KEY_SIZE] = {7}, iv[16] = {9};
    for (auto _ : state) {
        aes(encrypt, key, iv, in, out);
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state);
}

void Floor(benchmark::State& state, int encrypt)
{
    std::vector<unsigned char> in(state.range(0), 0x5a), out(state.range(0) + 16);
    unsigned char key[KEY_SIZE], iv[16];
    for (auto _ : state) {
        derive(key, iv);
        aes(encrypt, key, iv, in, out);
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state);
}

void Core(benchmark::State& state, unsigned char* (*core)(const unsigned char*, const char*, int*))
{
    std::vector<unsigned char> in(state.range(0), 0x5a);
    for (auto _ : state) {
        int len = static_cast<int>(in.size());
        unsigned char* out = core(in.data(), "bench key", &len);
        if (!out)
            std::abort();
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    set_bytes(state);
}

void CipherInto(benchmark::State& state, py_direction direction)
{
    std::vector<unsigned char> in(state.range(0), 0x5a), out(state.range(0));
    py_scoped_key key;
    if (!py_derive_key("bench key", &key))
        std::abort();
    for (auto _ : state) {
        if (!py_cipher_into(direction, key, in.data(), static_cast<int>(in.size()), out.data()))
            std::abort();
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(state);
}

// The Fernet floor calls only what OpenSSL 1.0.0 has too: EVP_CIPHER_CTX_new,
// EVP_CIPHER_CTX_free, EVP_aes_128_cbc, EVP_CipherInit_ex, EVP_CipherUpdate,
// EVP_CipherFinal_ex, HMAC with EVP_sha256, EVP_EncodeBlock, EVP_DecodeBlock
// and RAND_bytes.
const size_t kFernetHeader = 1 + 8 + 16;  // version, timestamp, IV
const size_t kFernetMac = 32;
const unsigned char kFernetVersion = 0x80;
// Signing half, then encryption half.
const unsigned char kFernetKey[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                      11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                      22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// AES-128-CBC with PKCS#7 padding; the length written, or -1.
int aes128(int encrypt, const unsigned char* key, const unsigned char* iv,
           const unsigned char* in, size_t length, unsigned char* out)
{
    std::unique_ptr<EVP_CIPHER_CTX, FreeContext> ctx(EVP_CIPHER_CTX_new());
    int len = 0, last = 0;
    if (!ctx || !EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt) ||
        !EVP_CipherUpdate(ctx.get(), out, &len, in, static_cast<int>(length)) ||
        !EVP_CipherFinal_ex(ctx.get(), out + len, &last))
        return -1;
    return len + last;
}

void sign(const unsigned char* data, size_t length, unsigned char* mac)
{
    unsigned int mac_len = 0;
    if (!HMAC(EVP_sha256(), kFernetKey, 16, data, length, mac, &mac_len) ||
        mac_len != kFernetMac)
        std::abort();
}

// Whether the MAC at raw + signed_len is the one of the bytes before it,
// compared in constant time as a token check must be.
bool verified(const unsigned char* raw, size_t signed_len)
{
    unsigned char mac[kFernetMac];
    sign(raw, signed_len, mac);
    unsigned char differ = 0;
    for (size_t i = 0; i < kFernetMac; ++i)
        differ |= mac[i] ^ raw[signed_len + i];
    return differ == 0;
}

// OpenSSL's base64 has the standard alphabet; tokens have the URL-safe one.
// `from` and `to` name the 63rd and 64th characters of each. Selects, not
// branches: on random text the branches would mispredict, and the compiler
// vectorizes the selects.
void swap_alphabet(unsigned char* text, size_t length, const char* from, const char* to)
{
    const unsigned char from62 = from[0], from63 = from[1], to62 = to[0], to63 = to[1];
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = text[i];
        text[i] = c == from62 ? to62 : c == from63 ? to63 : c;
    }
}

// Room for the token of `size` bytes: raw, then as text (with its
// terminator). Decoding writes the padding characters' zero bytes too.
size_t fernet_token_size(size_t size) { return kFernetHeader + (size / 16 + 1) * 16 + kFernetMac; }
size_t fernet_raw_size(size_t size) { return fernet_token_size(size) + 2; }
size_t fernet_text_size(size_t size) { return (fernet_token_size(size) + 2) / 3 * 4 + 1; }

// Makes the token of `plain` in `text`; its length.
size_t fernet_seal(const std::vector<unsigned char>& plain, std::vector<unsigned char>& raw,
                   std::vector<unsigned char>& text)
{
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    raw[0] = kFernetVersion;
    for (int i = 0; i < 8; ++i)
        raw[1 + i] = static_cast<unsigned char>(now >> (56 - 8 * i));
    unsigned char* iv = &raw[9];
    if (RAND_bytes(iv, 16) != 1)
        std::abort();
    const int body =
        aes128(1, kFernetKey + 16, iv, plain.data(), plain.size(), &raw[kFernetHeader]);
    if (body < 0)
        std::abort();
    const size_t signed_len = kFernetHeader + static_cast<size_t>(body);
    sign(raw.data(), signed_len, &raw[signed_len]);
    const int len =
        EVP_EncodeBlock(text.data(), raw.data(), static_cast<int>(signed_len + kFernetMac));
    swap_alphabet(text.data(), static_cast<size_t>(len), "+/", "-_");
    return static_cast<size_t>(len);
}

// Opens a token made by fernet_seal into `plain` (room for the raw token);
// the plain length. The standard-alphabet copy goes to `scratch`.
size_t fernet_open(const std::vector<unsigned char>& text, size_t length,
                   std::vector<unsigned char>& scratch, std::vector<unsigned char>& raw,
                   std::vector<unsigned char>& plain)
{
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length), scratch.begin());
    swap_alphabet(scratch.data(), length, "-_", "+/");
    const int decoded = EVP_DecodeBlock(raw.data(), scratch.data(), static_cast<int>(length));
    // EVP_DecodeBlock counts the padding characters as zero bytes.
    const size_t pad =
        (length > 0 && text[length - 1] == '=') + (length > 1 && text[length - 2] == '=');
    if (decoded < 0 || static_cast<size_t>(decoded) < kFernetHeader + kFernetMac + 16 + pad ||
        raw[0] != kFernetVersion)
        std::abort();
    const size_t signed_len = static_cast<size_t>(decoded) - pad - kFernetMac;
    if (!verified(raw.data(), signed_len))
        std::abort();
    const int len = aes128(0, kFernetKey + 16, &raw[9], &raw[kFernetHeader],
                           signed_len - kFernetHeader, plain.data());
    if (len < 0)
        std::abort();
    return static_cast<size_t>(len);
}

void FernetFloor(benchmark::State& state, int encrypt)
{
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> plain(size, 0x5a), raw(fernet_raw_size(size)),
        text(fernet_text_size(size)), scratch(text.size()), opened(raw.size());
    const size_t length = fernet_seal(plain, raw, text);
    for (auto _ : state) {
        if (encrypt)
            benchmark::DoNotOptimize(fernet_seal(plain, raw, text));
        else if (fernet_open(text, length, scratch, raw, opened) != size)
            std::abort();
        benchmark::ClobberMemory();
    }
    set_bytes(state);
}

void PyEncrypt(benchmark::State& state) { Core(state, py_encrypt); }
void PyDecrypt(benchmark::State& state) { Core(state, py_decrypt); }

// Entry names: Derive, RawAes/<direction>/<bytes>, Floor/<direction>/<bytes>,
// CipherInto/<direction>/<bytes>, PyEncrypt/<bytes>, PyDecrypt/<bytes>,
// FernetFloor/<direction>/<bytes>.
void sizes(benchmark::internal::Benchmark* bench)
{
    bench->Arg(16)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
}

void fernet_sizes(benchmark::internal::Benchmark* bench)
{
    bench->Arg(16)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
}

BENCHMARK(Derive)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(RawAes, encrypt, 1)->Apply(sizes);
BENCHMARK_CAPTURE(RawAes, decrypt, 0)->Apply(sizes);
BENCHMARK_CAPTURE(Floor, encrypt, 1)->Apply(sizes);
BENCHMARK_CAPTURE(Floor, decrypt, 0)->Apply(sizes);
BENCHMARK_CAPTURE(CipherInto, encrypt, py_direction::encrypt)->Apply(sizes);
BENCHMARK_CAPTURE(CipherInto, decrypt, py_direction::decrypt)->Apply(sizes);
BENCHMARK(PyEncrypt)->Apply(sizes);
BENCHMARK(PyDecrypt)->Apply(sizes);
BENCHMARK_CAPTURE(FernetFloor, encrypt, 1)->Apply(fernet_sizes);
BENCHMARK_CAPTURE(FernetFloor, decrypt, 0)->Apply(fernet_sizes);

}  // namespace

BENCHMARK_MAIN();
