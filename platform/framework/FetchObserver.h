// FetchObserver: what a provider may tell the host while it fetches a file's contents, so
// that the host can serve the first bytes before the last ones arrived. Telling it is
// optional: a provider that never does is waited for until its completion, as before.
// Bytes reported written are unverified: only the fetch's completion vouches for them, and
// the host holds back the end of the file until then.
// Thread-safety: the provider calls it from one thread at a time, before its completion.
// Ownership: shared; the provider may keep it until its completion ran.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/framework/Item.h"

namespace fp {

class FetchObserver {
public:
    virtual ~FetchObserver() = default;
    // At most once, before any byte: the file the contents are written to, front to back,
    // and the item they belong to (its size is the size the file will have). The file keeps
    // its identity until the completion: the provider may rename it, never rewrite it.
    virtual void arriving(const std::filesystem::path& location, ItemPtr item) = 0;
    // The first `bytes` bytes of the contents are in the file. Only grows.
    virtual void written(int64_t bytes) = 0;
};

}  // namespace fp
