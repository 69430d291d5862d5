// The token format against the published vector and against tokens this
// test assembles itself with libcrypto (layout, base64 and signature made
// apart from py_fernet), the strict base64, the time window, the order of
// keys, and the wipes of key and text copies.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "py_fernet.h"
#include "wipe_watch.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies each char as one byte, so embedded zero bytes and high bytes such as "\xfb" pass through
// unchanged.
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes pattern(size_t n, unsigned seed = 0)
{
    // Deterministic filler where byte i is (i*131 + seed*17 + 7) mod 256; seed 0 gives 7, 138, 13
    // (269 mod 256), and seed 3 starts at 58, so data and IV made with different seeds differ.
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<unsigned char>(i * 131 + seed * 17 + 7);
    return out;
}

std::string encode(const Bytes& in)
{
    // The '?' filler means any position the encoder leaves unwritten would show up in the
    // comparison with the expected text.
    std::string out(py_base64url_size(in.size()), '?');
    py_base64url_encode(in.data(), in.size(), &out[0]);
    return out;
}

// The decoded bytes, or "(refused)".
std::string decode(const std::string& text)
{
    // Three bytes per four characters plus three spare; 8 characters get 9 bytes of room for the 6
    // they can carry.
    Bytes out(text.size() / 4 * 3 + 3);
    size_t written = 0;
    if (!py_base64url_decode(text.data(), text.size(), out.data(), &written))
        return "(refused)";
    // Only the first `written` bytes are output; the rest of the buffer is spare room.
    return std::string(out.begin(), out.begin() + written);
}

py_fernet_key key_of(const std::string& text)
{
    py_fernet_key key;
    // EXPECT rather than ASSERT so the helper can still return a value; a refused text is reported
    // with the text itself and the test carries on.
    EXPECT_TRUE(py_fernet_parse_key(text.data(), text.size(), &key)) << text;
    return key;
}

// The published example of the format.
const std::string kKeyText = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
// The timestamp of kToken, which is kKeyText sealing "hello" under kIv, as
// Token.MatchesThePublishedExample checks.
const uint64_t kTimestamp = 499162800;
const std::string kToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
const Bytes kIv = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::string seal(const py_fernet_key& key, uint64_t timestamp, const Bytes& iv, const Bytes& data)
{
    // Sized beforehand from the data length; the round-trip test checks that the token comes out
    // exactly this long.
    std::string out(py_fernet_token_size(data.size()), '?');
    EXPECT_TRUE(py_fernet_encrypt(key, timestamp, iv.data(), data.data(), data.size(), &out[0]));
    return out;
}

// Data and timestamp are filled only when status is ok; otherwise they are empty and zero.
struct Opened {
    py_fernet_status status;
    Bytes data;
    uint64_t timestamp;
};

// Keys are taken by value so the pointers in `ring` stay valid for the whole call; their order is
// the order handed to py_fernet_open.
Opened open(std::vector<py_fernet_key> keys, const std::string& token,
            py_fernet_window window = FERNET_ANY_TIME)
{
    std::vector<const py_fernet_key*> ring;
    for (const py_fernet_key& key : keys)
        ring.push_back(&key);
    py_fernet_opened opened;
    const py_fernet_status status =
        py_fernet_open(ring.data(), ring.size(), token.data(), token.size(), window, &opened);
    if (status != py_fernet_status::ok)
        return {status, {}, 0};
    // The bytes are copied out of `opened` before it is destroyed at return, so the result
    // outlives the library's buffer.
    return {status, Bytes(opened.data.get(), opened.data.get() + opened.length), opened.timestamp};
}

// Only the invalid status counts; ok or any other status is not invalid here.
bool invalid(const Opened& opened) { return opened.status == py_fernet_status::invalid; }

// A token assembled here: any cipher text (padded or not), signed under the
// key's signing half.
std::string assemble(const py_fernet_key& key, uint64_t timestamp, const Bytes& iv,
                     const Bytes& cipher_text, unsigned char version = 0x80)
{
    // Layout: version byte, timestamp as 8 bytes most significant first, 16-byte IV, cipher text,
    // then the MAC; a timestamp of 1 gives seven zero bytes and then 0x01.
    Bytes token{version};
    for (int shift = 56; shift >= 0; shift -= 8)
        token.push_back(static_cast<unsigned char>(timestamp >> shift));
    token.insert(token.end(), iv.begin(), iv.end());
    token.insert(token.end(), cipher_text.begin(), cipher_text.end());
    unsigned char mac[32];
    unsigned int mac_size = 0;
    // HMAC-SHA256 over everything so far, keyed with the 16-byte signing half only; the encryption
    // half never enters the MAC.
    EXPECT_TRUE(HMAC(EVP_sha256(), key.signing, 16, token.data(), token.size(), mac, &mac_size));
    token.insert(token.end(), mac, mac + mac_size);
    // The whole token, MAC included, is base64url encoded with padding.
    return encode(token);
}

// AES-128-CBC under the key's encryption half, padding on or off.
Bytes aes_128_cbc(const py_fernet_key& key, const Bytes& iv, const Bytes& in, bool padding)
{
    // The deleter frees the context on every return path.
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                  EVP_CIPHER_CTX_free);
    // One spare block: with padding on, 16 bytes in give 32 out; with padding off the input must
    // be whole blocks or EVP_EncryptFinal_ex fails.
    Bytes out(in.size() + 16);
    int len = 0, last = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.encryption, iv.data()),
              1);
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())),
              1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &last), 1);
    // Trims to what the update and final steps wrote.
    out.resize(len + last);
    return out;
}

TEST(Base64url, EncodesAndDecodesTheRfcExamplesInTheUrlAlphabet)
{
    const struct {
        std::string plain, text;
    } cases[] = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
        {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "-_8="},  // "+/8=" in the standard alphabet
        {"\xff\xff\xfe", "___-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case also decodes back to its plain text, so encoding and decoding agree in both
        // directions.
        EXPECT_EQ(encode(bytes_of(c.plain)), c.text);
        EXPECT_EQ(decode(c.text), c.plain);
    }
}

TEST(Base64url, RefusesAnythingButOneCanonicalText)
{
    const std::string refused[] = {
        "Zg=",       // not whole groups
        "Zg",        // padding left out
        "+/8=",      // standard alphabet
        "Zm9v Zg==", "Zm9v\nZg==", " Zg=",
        "Zg==Zm9v",  // padding before the end
        "Z===", "====", "Zm=v", "=Zm9",
        "Zh==", "Zm9=",  // unused bits set
        std::string("Zm9\0", 4), "Zm9\xc3\xa9v",
    };
    // Each text must be refused outright, not repaired or skipped over.
    for (const std::string& text : refused)
        EXPECT_EQ(decode(text), "(refused)") << text;
}

TEST(Keys, ParseOnlyPaddedUrlSafeTextOf32Bytes)
{
    // The 44-character text decodes to 32 bytes: the first 16 are the signing half, the last 16
    // the encryption half.
    const py_fernet_key key = key_of(kKeyText);
    EXPECT_EQ(std::string(key.signing, key.signing + 16) +
                  std::string(key.encryption, key.encryption + 16),
              decode(kKeyText));
    const std::string refused[] = {
        kKeyText.substr(0, 43),               // padding left out
        kKeyText + "=",                       // 45 characters
        "cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4=",  // standard alphabet
        std::string(44, 'A'),                 // 33 bytes
        std::string(43, 'A') + "B",
        "",
    };
    for (const std::string& text : refused) {
        // A fresh key for each case, so nothing from an earlier parse carries over.
        py_fernet_key parsed;
        EXPECT_FALSE(py_fernet_parse_key(text.data(), text.size(), &parsed)) << text;
    }
}

TEST(Token, MatchesThePublishedExample)
{
    const py_fernet_key key = key_of(kKeyText);
    // With IV and timestamp fixed, sealing is deterministic, so the library's token, the one
    // assembled here and the published one must all be the same text.
    EXPECT_EQ(seal(key, kTimestamp, kIv, bytes_of("hello")), kToken);
    EXPECT_EQ(assemble(key, kTimestamp, kIv, aes_128_cbc(key, kIv, bytes_of("hello"), true)),
              kToken);
    const Opened opened = open({key}, kToken);
    EXPECT_EQ(opened.status, py_fernet_status::ok);
    EXPECT_EQ(opened.data, bytes_of("hello"));
    EXPECT_EQ(opened.timestamp, kTimestamp);
}

TEST(Token, EqualsTheAssembledOneAndRoundTripsForEverySize)
{
    const py_fernet_key key = key_of(kKeyText);
    // Sizes around the 16-byte block: 0 gives one block of padding only, 15 pads with one byte, 16
    // adds a whole block, 17 spills into a second block, and 1 << 20 is a large input. With 16
    // bytes, 32 bytes of cipher text make a raw token of 1+8+16+32+32 = 89 bytes, or 120
    // characters.
    for (size_t size : {0u, 1u, 15u, 16u, 17u, 1024u, 1u << 20}) {
        SCOPED_TRACE(size);
        const Bytes data = pattern(size), iv = pattern(16, 3);
        // 2^31 = 2147483648, written into the token as 00 00 00 00 80 00 00 00.
        const std::string token = seal(key, 1u << 31, iv, data);
        EXPECT_EQ(token.size(), py_fernet_token_size(size));
        EXPECT_EQ(token, assemble(key, 1u << 31, iv, aes_128_cbc(key, iv, data, true)));
        const Opened opened = open({key}, token);
        EXPECT_EQ(opened.data, data);
        EXPECT_EQ(opened.timestamp, 1u << 31);
    }
}

TEST(Token, EveryFlippedBitAndEveryCutIsInvalid)
{
    const py_fernet_key key = key_of(kKeyText);
    // A buffer as long as the text is more than the bytes the text carries; it is trimmed to
    // `size` afterwards.
    Bytes raw(kToken.size());
    size_t size = 0;
    ASSERT_TRUE(py_base64url_decode(kToken.data(), kToken.size(), raw.data(), &size));
    raw.resize(size);
    // Every bit of version, timestamp, IV, cipher text and MAC is flipped one at a time and
    // re-encoded, so the text stays canonical and only the flipped bit can cause the refusal.
    for (size_t bit = 0; bit < raw.size() * 8; ++bit) {
        Bytes flipped = raw;
        flipped[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        EXPECT_TRUE(invalid(open({key}, encode(flipped)))) << bit;
    }
    // Byte-level cuts from empty up to one byte short, each re-encoded canonically.
    for (size_t n = 0; n < raw.size(); ++n)
        EXPECT_TRUE(invalid(open({key}, encode(Bytes(raw.begin(), raw.begin() + n))))) << n;
    // Cuts of the text itself, which mostly leave base64 that is not in whole groups.
    for (size_t n = 0; n < kToken.size(); ++n)
        EXPECT_TRUE(invalid(open({key}, kToken.substr(0, n)))) << n;
}

// Signed, so that only the checks after the signature can refuse them.
TEST(Token, SignedButMalformedTokensAreInvalid)
{
    const py_fernet_key key = key_of(kKeyText);
    // Decrypting gives back pattern(32), whose last byte is 31*131+7 = 4068, which is 228 mod 256
    // and far past any padding length.
    const Bytes blocks = aes_128_cbc(key, kIv, pattern(32), false);  // last byte 228
    Bytes uneven(32, 3);
    // The last three bytes read 3, 2, 3: the final byte claims three bytes of padding, but the
    // middle one differs.
    uneven[30] = 2;
    const struct {
        const char* name;
        std::string token;
    } cases[] = {
        {"version 0x81", assemble(key, 1, kIv, aes_128_cbc(key, kIv, pattern(5), true), 0x81)},
        {"no cipher text", assemble(key, 1, kIv, {})},
        {"partial block", assemble(key, 1, kIv, Bytes(blocks.begin(), blocks.begin() + 20))},
        {"padding byte 228", assemble(key, 1, kIv, blocks)},
        {"padding byte 0", assemble(key, 1, kIv, aes_128_cbc(key, kIv, Bytes(32, 0), false))},
        {"padding byte 17", assemble(key, 1, kIv, aes_128_cbc(key, kIv, Bytes(32, 17), false))},
        {"padding bytes differ", assemble(key, 1, kIv, aes_128_cbc(key, kIv, uneven, false))},
    };
    // Cleared first, so any error found in the loop came from these opens.
    ERR_clear_error();
    for (const auto& c : cases) {
        EXPECT_TRUE(invalid(open({key}, c.token))) << c.name;
        // A refusal leaves nothing on the thread's queue for the next
        // libcrypto caller in the process to trip over.
        EXPECT_EQ(ERR_peek_error(), 0ul) << c.name;
    }
}

TEST(Token, TimestampMustLieInTheWindow)
{
    const py_fernet_key key = key_of(kKeyText);
    const std::string token = seal(key, kTimestamp, kIv, bytes_of("x"));
    const struct {
        py_fernet_window window;
        bool opens;
    } cases[] = {
        {FERNET_ANY_TIME, true},
        {{kTimestamp, kTimestamp}, true},
        {{kTimestamp + 1, UINT64_MAX}, false},
        {{0, kTimestamp - 1}, false},
        {{UINT64_MAX, 0}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(open({key}, token, c.window).status == py_fernet_status::ok, c.opens)
            << c.window.earliest << ".." << c.window.latest;
    // The largest timestamp survives the 8-byte field and matches a window pinned at that same
    // value.
    const std::string latest = seal(key, UINT64_MAX, kIv, bytes_of("x"));
    EXPECT_EQ(open({key}, latest, {UINT64_MAX, UINT64_MAX}).timestamp, UINT64_MAX);
}

TEST(Keys, TheFirstKeyThatSignedAndDecryptsOpens)
{
    const py_fernet_key first = key_of(kKeyText);
    const py_fernet_key second = key_of("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    // The second's signing half with other encryption keys.
    py_fernet_key shared = second;
    shared.encryption[0] ^= 1;
    const Bytes data = pattern(40);
    const std::string token = seal(second, 7, kIv, data);
    EXPECT_TRUE(invalid(open({first}, token)));
    // A matching signature alone does not open the token.
    EXPECT_TRUE(invalid(open({shared}, token)));
    EXPECT_EQ(open({first, second}, token).data, data);
    // After the signature matches but decryption fails, the remaining keys are still tried, and
    // `second` opens the token.
    EXPECT_EQ(open({shared, first, second}, token).data, data);

    const py_fernet_key* ring[] = {&first, &second};
    uint64_t timestamp = 0;
    EXPECT_EQ(py_fernet_timestamp(ring, 2, token.data(), token.size(), &timestamp),
              py_fernet_status::ok);
    EXPECT_EQ(timestamp, 7u);
    EXPECT_EQ(py_fernet_timestamp(ring, 1, token.data(), token.size(), &timestamp),
              py_fernet_status::invalid);
}

TEST(ConstantTime, EqualOnlyWhenEveryByteIs)
{
    const Bytes a = pattern(32);
    // Zero length compares equal without reading any byte.
    EXPECT_TRUE(py_equal_in_constant_time(a.data(), a.data(), 0));
    // The temporary copy lives to the end of the full expression, so these are equal bytes at
    // different addresses.
    EXPECT_TRUE(py_equal_in_constant_time(a.data(), Bytes(a).data(), 32));
    for (size_t i = 0; i < 32; ++i) {
        Bytes b = a;
        // The top bit flipped at each position in turn; a single difference anywhere must make
        // them unequal.
        b[i] ^= 0x80;
        EXPECT_FALSE(py_equal_in_constant_time(a.data(), b.data(), 32)) << i;
    }
}

TEST(Wipes, KeyParsingOpeningAndFailedDecryptionLeaveNothing)
{
    const py_fernet_key key = key_of(kKeyText);
    WipeWatch watch;
    py_fernet_key parsed;
    ASSERT_TRUE(py_fernet_parse_key(kKeyText.data(), kKeyText.size(), &parsed));
    // 33 is 44/4*3, the full decode room for 44 characters, so the wipe covers that whole buffer
    // and not only the 32 key bytes.
    EXPECT_EQ(watch.sizes("fernet key bytes"), std::vector<size_t>{33});

    // Clears what was recorded, so each check sees only the wipes of the step that follows.
    watch.forget();
    {
        // The block ends before the checks, so the wipes made when `opened` is destroyed are
        // counted.
        const Opened opened = open({key}, kToken);
        EXPECT_EQ(opened.status, py_fernet_status::ok);
    }
    EXPECT_EQ(watch.sizes("fernet mac"), std::vector<size_t>{32});
    // The data wipe is the cipher text plus one block: 16 bytes give 32 here, and the 32 bytes
    // below give 48.
    EXPECT_EQ(watch.sizes("fernet data"), std::vector<size_t>{32});

    // Signed, badly padded: the text written before the padding check goes.
    watch.forget();
    // Declared outside any block so its state can be checked after the refused call.
    py_fernet_opened opened;
    const py_fernet_key* ring[] = {&key};
    const std::string bad = assemble(key, 1, kIv, aes_128_cbc(key, kIv, pattern(32), false));
    EXPECT_EQ(py_fernet_open(ring, 1, bad.data(), bad.size(), FERNET_ANY_TIME, &opened),
              py_fernet_status::invalid);
    EXPECT_EQ(watch.sizes("fernet data"), std::vector<size_t>{48});
    // On refusal no decrypted text is handed back.
    EXPECT_EQ(opened.data.get(), nullptr);
}

}  // namespace
