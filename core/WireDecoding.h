// Strict decoding of the server's bodies into the wire records: required keys present and
// non-null, optional keys missing or null, every value of the declared JSON type (integers
// whole and within 64 bits), unknown keys ignored. Pure functions, any thread.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/Result.h"
#include "core/WireModel.h"

namespace wendra {


// Decodes a body of type T from raw bytes; defined for the six top-level bodies below.
template <class T>
Result<T> decode(std::string_view bytes);
template <> Result<ItemsResponse> decode(std::string_view);
template <> Result<RootsResponse> decode(std::string_view);
template <> Result<ChangesResponse> decode(std::string_view);
template <> Result<MeResponse> decode(std::string_view);
template <> Result<ItemResponse> decode(std::string_view);
template <> Result<ConflictBody> decode(std::string_view);

// Parses JSON text without exceptions; a DecodingError for anything that is not JSON.
Result<nlohmann::json> parseJSON(std::string_view bytes);

// Decoding of an already-parsed JSON value (nested records use the same rules).
Result<SyncItem> decodeSyncItem(const nlohmann::json& j);
Result<ItemsResponse> decodeItemsResponse(const nlohmann::json& j);
Result<RootsResponse> decodeRootsResponse(const nlohmann::json& j);
Result<ChangesResponse> decodeChangesResponse(const nlohmann::json& j);
Result<MeResponse> decodeMeResponse(const nlohmann::json& j);
Result<ItemResponse> decodeItemResponse(const nlohmann::json& j);
Result<ConflictBody> decodeConflictBody(const nlohmann::json& j);

// Reads a JSON number as a whole signed 64-bit integer: no fraction, no overflow.
std::optional<int64_t> jsonInteger(const nlohmann::json& j);


}  // namespace wendra
