// SHA-256 helpers, token comparison and random identifiers for the development server.
// Pure functions and a move-only incremental hasher; safe to use from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace wendra::devserver {

// Incremental SHA-256; owns its digest context.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    // 64 lower-case hexadecimal digits; the hasher starts afresh afterwards.
    std::string finishHex();

private:
    evp_md_ctx_st* ctx_;
};

std::string sha256Hex(std::string_view bytes);

// True for exactly 64 lower-case hexadecimal digits.
bool isHexDigest(std::string_view text);

// Compares secrets without leaking where they differ or how long they are.
bool constantTimeEquals(std::string_view a, std::string_view b);

// Unpredictable identifier text: `bytes` random bytes as hexadecimal.
std::string randomHex(size_t bytes);

}  // namespace wendra::devserver
