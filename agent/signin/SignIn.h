// The checks of wendra-drive-signin that need no terminal or child process: reading the server
// address a person typed, asking the server who the token belongs to, and saying in plain
// words why that failed. Free functions without state; callable from any thread. The token
// is never part of any text they return.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/DriveConfig.h"
#include "core/Error.h"
#include "core/WireModel.h"

namespace wendra::signin {

// A server address as the configuration keeps it ("https://host[:port][/path]", no trailing
// slash), or why it cannot be used.
struct ServerAddress {
    std::string url;
    std::string host;  // as written, without brackets or port
};
struct Refusal {
    std::string message;
};

// No scheme means https. Plain http is accepted only for this machine (127.0.0.0/8, ::1,
// localhost): elsewhere the token would cross the network readable by anyone on the way.
// Anything but http and https, user names, query and fragment are refused.
std::variant<ServerAddress, Refusal> parseServerAddress(std::string_view typed);

// The account the token belongs to: one GET "/me" with the certificate always verified.
std::variant<MeResponse, Refusal> checkAccount(const DriveConfig& config, const ServerAddress& server);

// What a failed "/me" means for the person signing in.
std::string describeFailure(const Error& error, const ServerAddress& server);

}  // namespace wendra::signin
