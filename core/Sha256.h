// SHA-256 with incremental update, and the lower-case hexadecimal form of digests.
// A Sha256 owns its digest context (move-only) and is used by one thread at a time;
// sha256Hex is a pure function, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace wendra {

class Sha256 {
public:
    using Digest = std::array<uint8_t, 32>;

    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The digest of everything added since construction or the last finish; starts afresh.
    Digest finish();
    std::string finishHex();

private:
    EVP_MD_CTX* context_;
};

// Two lower-case hexadecimal digits per byte, most significant first.
std::string hexString(const uint8_t* bytes, size_t size);

// The 64-digit lower-case hexadecimal SHA-256 of the bytes.
std::string sha256Hex(std::string_view bytes);

}  // namespace wendra
