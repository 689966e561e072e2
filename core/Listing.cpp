// A folder listing read page by page: the reply body goes to a file of its own, bounded in
// length, and is then parsed item by item, so memory holds one page of items whatever the
// folder's size.
#include <cstdio>
#include <unistd.h>

#include "core/DriveAPI.h"
#include "core/TransferErrors.h"

namespace wendra {

namespace {

using nlohmann::json;

// The non-2xx reply read back for its refusal body; only its head matters.
constexpr size_t kRefusalBytes = 65536;

std::string head(std::FILE* file) {
    std::string out(kRefusalBytes, '\0');
    out.resize(std::fread(out.data(), 1, out.size(), file));
    return out;
}

}  // namespace

Result<std::optional<int64_t>> DriveAPI::listChildren(int64_t of, size_t pageSize, const ChildrenPage& page) {
    auto r = apiRequest("GET", "/sync/folders/" + std::to_string(of) + "/children", {});
    if (!r) return std::move(r).takeError();
    r->maxBodyBytes = maxListingBytes_;
    if (auto start = mayStart(*r); !start) return std::move(start).takeError();
    std::error_code ec;
    auto directory = std::filesystem::temp_directory_path(ec);
    if (ec) directory = "/tmp";
    auto reply = session_->download(*r, directory);
    if (!reply) {
        noteFailure(reply.error());
        return std::move(reply).takeError();
    }
    std::FILE* file = std::fopen(reply->location.c_str(), "rb");
    const int openError = file ? 0 : errno;
    ::unlink(reply->location.c_str());
    if (!file) return FileSystemError{openError, "open", reply->location.string()};
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{file};

    const int64_t status = reply->isHTTP ? reply->status : 0;
    if (status < 200 || status > 299) {
        HTTPResponse response{reply->isHTTP, reply->status, head(file)};
        auto classified = classifyResponse(response);
        if (!classified) return std::move(classified).takeError();
        return DriveAPIError::http(status);
    }

    // Items of the top-level "items" array are decoded and dropped as soon as each ends.
    std::optional<Error> failure;
    std::vector<SyncItem> batch;
    std::string topKey;
    int64_t index = 0;  // of the item being read
    const auto flush = [&] {
        if (batch.empty() || failure) return;
        if (auto taken = page(std::move(batch)); !taken) failure = std::move(taken).takeError();
        batch.clear();
    };
    json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& parsed) {
        if (depth == 1 && event == json::parse_event_t::key) topKey = parsed.is_string() ? parsed.get<std::string>() : "";
        if (depth != 2 || topKey != "items") return true;
        if (event == json::parse_event_t::object_end || event == json::parse_event_t::array_end ||
            event == json::parse_event_t::value) {
            if (failure) return false;
            auto item = decodeSyncItem(parsed);
            if (!item) {
                // Named as the decoder names list elements, with its id when it has one.
                const auto* decoding = item.error().as<DecodingError>();
                std::optional<int64_t> id;
                if (parsed.is_object())
                    if (auto it = parsed.find("id"); it != parsed.end()) id = jsonInteger(*it);
                failure = DecodingError{"items[" + std::to_string(index) + "]" + (id ? " (id " + std::to_string(*id) + ")" : "") +
                                        ": " + (decoding ? decoding->detail : item.error().text())};
            } else {
                batch.push_back(std::move(item).value());
            }
            ++index;
            if (batch.size() >= pageSize) flush();
            return false;
        }
        return true;
    };
    json rest = json::parse(file, callback, false);
    if (rest.is_discarded()) return DecodingError{"the listing is not valid JSON"};
    if (failure) return std::move(*failure);
    if (!rest.is_object() || !rest.contains("items") || !rest["items"].is_array())
        return DecodingError{"the listing has no items"};
    flush();
    if (failure) return std::move(*failure);
    std::optional<int64_t> cursor;
    if (auto it = rest.find("cursor"); it != rest.end() && !it->is_null()) {
        cursor = jsonInteger(*it);
        if (!cursor) return DecodingError{"the listing's cursor is not an integer"};
    }
    return cursor;
}

}  // namespace wendra
