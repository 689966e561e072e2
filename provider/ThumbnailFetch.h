// One server-made thumbnail and the pixel size asked of the server. Pure apart from the one
// request thumbnail makes through the given client; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/DriveAPI.h"
#include "platform/framework/Error.h"
#include "platform/framework/ItemIdentifier.h"
#include "platform/framework/ThumbnailProviding.h"

namespace wendra {

// The larger side rounded up, at least 1. A side that is not a number counts as 0, and the
// result is at most 2^31, so that any request stays an ordinary integer.
int64_t thumbnailPixels(fp::Size requestedSize);

struct ThumbnailResult {
    std::optional<std::string> image;
    std::optional<fp::Error> error;
};

// Never fails as a whole: a file's picture or none; only an unreachable or busy server gives
// serverUnreachable. Anything but a "f:" identifier answers nothing without a request.
ThumbnailResult thumbnail(const fp::ItemIdentifier& identifier, int64_t pixels, DriveAPI& api);

}  // namespace wendra
