/*
 * Turns the account record from JSON text into a DriveConfig and back, under the same keys in both
 * directions. Decoding keeps the first error it meets and returns that instead of a partly filled
 * record. The characters of the token are checked last, once the fields are known to have the
 * right types.
 */
#include "core/DriveConfig.h"

#include "core/WireDecoding.h"

namespace wendra {

Result<DriveConfig> decodeDriveConfig(std::string_view bytes) {
    auto parsed = parseJSON(bytes);
    if (!parsed) return std::move(parsed).takeError();
    const auto& j = *parsed;
    // find() on an array or a number finds nothing, so without this check the error would blame a
    // missing baseUrl.
    if (!j.is_object()) return DecodingError{"expected a JSON object"};

    std::optional<DecodingError> error;
    // Once an error is set, later calls return at once, so the first bad field is the one
    // reported. Null counts as missing.
    auto text = [&](const char* key, bool required) -> std::optional<std::string> {
        if (error) return std::nullopt;
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) {
            if (required) error = DecodingError{std::string("\"") + key + "\" is missing"};
            return std::nullopt;
        }
        if (!it->is_string()) {
            error = DecodingError{std::string("\"") + key + "\" has the wrong type"};
            return std::nullopt;
        }
        return it->get<std::string>();
    };

    DriveConfig c;
    c.baseUrl = text("baseUrl", true).value_or("");
    c.token = text("token", true).value_or("");
    c.device = text("device", true).value_or("");
    c.accountName = text("accountName", false);
    c.accountEmail = text("accountEmail", false);
    c.menuKey = text("menuKey", false);
    if (!error) {
        auto it = j.find("canManageAccess");
        if (it != j.end() && !it->is_null()) {
            if (it->is_boolean()) c.canManageAccess = it->get<bool>();
            else error = DecodingError{"\"canManageAccess\" has the wrong type"};
        }
    }
    c.appVersion = text("appVersion", false);
    if (error) return *error;
    // The token goes into a request header: a line break in it would add headers of its own.
    for (char ch : c.token) {
        // Where char is signed, the UTF-8 byte 0xC3 is -61 and would pass for a control character;
        // as unsigned it is 195 and is accepted.
        const auto u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u == 0x7f) return DecodingError{"\"token\" holds a control character"};
    }
    return c;
}

nlohmann::json encodeDriveConfig(const DriveConfig& c) {
    nlohmann::json j = {{"baseUrl", c.baseUrl}, {"token", c.token}, {"device", c.device}};
    if (c.accountName) j["accountName"] = *c.accountName;
    if (c.accountEmail) j["accountEmail"] = *c.accountEmail;
    if (c.menuKey) j["menuKey"] = *c.menuKey;
    if (c.canManageAccess) j["canManageAccess"] = *c.canManageAccess;
    if (c.appVersion) j["appVersion"] = *c.appVersion;
    return j;
}

}  // namespace wendra
