/*
 * Computes SHA-256 digests through OpenSSL's EVP interface and writes bytes as lower-case
 * hexadecimal. A Sha256 takes a series of update calls, then finishHex returns the digest of
 * everything fed in; sha256Hex does the same for one buffer. Digests and random identifiers both
 * become text in toHex.
 */
#include "devserver/Hashing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <random>
#include <cstdlib>
#include <utility>

namespace wendra::devserver {

namespace {

std::string toHex(const unsigned char* bytes, size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(length * 2, '0');
    for (size_t i = 0; i < length; ++i) {
        // High half first: byte 0xaf becomes "af".
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return out;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    // The constructor has no way to report an error, so failing to set up a context ends the
    // process.
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() {
    if (ctx_ != nullptr) EVP_MD_CTX_free(ctx_);
}

// The source is left with a null context, so its destructor doesn't free the one handed over.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        if (ctx_ != nullptr) EVP_MD_CTX_free(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
    }
    return *this;
}

void Sha256::update(std::string_view bytes) {
    EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

std::string Sha256::finishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest, &length);
    // A finalised context takes no more data until it is initialised again; this makes the hasher
    // reusable.
    EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
    return toHex(digest, length);
}

std::string sha256Hex(std::string_view bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.finishHex();
}

bool isHexDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // Digests have a fixed length, so neither the content nor the length of the secret leaks.
    unsigned char da[32];
    unsigned char db[32];
    unsigned int la = 0;
    unsigned int lb = 0;
    EVP_Digest(a.data(), a.size(), da, &la, EVP_sha256(), nullptr);
    EVP_Digest(b.data(), b.size(), db, &lb, EVP_sha256(), nullptr);
    // Unlike memcmp, CRYPTO_memcmp takes a time that doesn't depend on where the bytes differ.
    return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

std::string randomHex(size_t bytes) {
    std::string raw(bytes, '\0');
    // RAND_bytes reports success as 1; otherwise the bytes are drawn from std::random_device. 16
    // bytes give 32 characters.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
        std::random_device device;
        for (auto& c : raw) c = static_cast<char>(device());
    }
    return toHex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

}  // namespace wendra::devserver
