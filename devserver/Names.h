// Item names as the server keeps them: validation, Unicode Normalization Form C (so that
// canonically equivalent names compare equal) and the MIME type a name implies.
// Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wendra::devserver {

// The NFC form of a valid item name, or absent with `error` describing what is wrong:
// empty, "." or "..", containing "/" or a control character, not UTF-8, over 255 bytes.
std::optional<std::string> normalizedName(std::string_view name, std::string& error);

// MIME type for a file name's extension; application/octet-stream when unknown.
std::string mimeForName(std::string_view name);

}  // namespace wendra::devserver
