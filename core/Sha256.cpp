/*
 * Drives one OpenSSL digest context per object: construction allocates and initialises it, update
 * feeds it, and finish reads the digest and initialises it again, so one object can hash several
 * messages in turn. A failing library call surfaces as std::bad_alloc. Both hexadecimal forms go
 * through hexString.
 */
#include "core/Sha256.h"

#include <new>

#include <openssl/evp.h>

namespace wendra {

namespace {

// The digest functions fail only when memory runs out; treat that like any other
// allocation failure rather than hashing garbage.
void check(int ok) {
    if (ok != 1) throw std::bad_alloc();
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr) throw std::bad_alloc();
    check(EVP_DigestInit_ex(context_, EVP_sha256(), nullptr));
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

// The source keeps a null context, which its destructor may free harmlessly; assign to it before
// hashing with it again.
Sha256::Sha256(Sha256&& other) noexcept : context_(other.context_) { other.context_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
    if (this != &other) {
        EVP_MD_CTX_free(context_);
        context_ = other.context_;
        other.context_ = nullptr;
    }
    return *this;
}

void Sha256::update(const void* data, size_t size) {
    if (size == 0) return;
    check(EVP_DigestUpdate(context_, data, size));
}

Sha256::Digest Sha256::finish() {
    Digest digest{};
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(context_, digest.data(), &length));
    // A finalised context accepts no more data until it is initialised again.
    check(EVP_DigestInit_ex(context_, EVP_sha256(), nullptr));
    return digest;
}

std::string Sha256::finishHex() {
    Digest digest = finish();
    return hexString(digest.data(), digest.size());
}

std::string hexString(const uint8_t* bytes, size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        // The high four bits come first: 0xa7 gives 'a', then '7'.
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return text;
}

std::string sha256Hex(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finishHex();
}

}  // namespace wendra
