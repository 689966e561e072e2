/*
 * Turns JSON text into typed wire records, or into one DecodingError that names the first
 * offending key. decode<T> goes through decodeBytes, which parses the text with parseJSON and
 * hands the value to the matching decoder. A decoder checks that it has an object, wraps it in a
 * Fields and pulls the members out through it. Fields remembers the first failure and skips the
 * reads after it, so a decoder asks failed() once, after its last read and before it unwraps a
 * nested record or list.
 */
#include "core/WireDecoding.h"

#include <cmath>
#include <limits>

namespace wendra {
namespace {

using json = nlohmann::json;

// Appended piece by piece: g++ 12 misreads `"\"" + std::string` at -O3 as an overlapping copy.
DecodingError failure(std::string_view key, std::string_view what) {
    std::string detail;
    // The 3 covers two quotes and a space: key id with "is missing" gives 2 + 10 + 3 = 15
    // characters.
    detail.reserve(key.size() + what.size() + 3);
    detail.append("\"").append(key).append("\" ").append(what);
    return DecodingError{std::move(detail)};
}

// Reads the members of one JSON object by the strict rules; the first problem wins and is
// kept so the record fails as a whole.
class Fields {
public:
    // Keeps a reference, so the JSON object must outlive this reader. The decoders meet this by
    // holding it as a local within one call.
    explicit Fields(const json& object) : object_(object) {}

    bool failed() const { return error_.has_value(); }
    // Call this after failed() has returned true; it dereferences the stored optional.
    DecodingError error() const { return *error_; }

    // A missing key and an explicit null both give an empty result without a failure. A value that
    // read rejects also comes back empty but records a failure, so failed() is what tells the two
    // apart.
    template <class T, class Read>
    std::optional<T> optional(std::string_view key, Read read) {
        if (failed()) return std::nullopt;
        auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) return std::nullopt;
        auto value = read(*it);
        if (!value) fail(key, "has the wrong type");
        return value;
    }

    // On failure this returns a default T, such as 0 or an empty string, so that the decoder can
    // run on to its end. That placeholder must not leave the decoder, hence the failed() check
    // before a record is returned.
    template <class T, class Read>
    T required(std::string_view key, Read read) {
        if (failed()) return T{};
        auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) {
            fail(key, "is missing");
            return T{};
        }
        auto value = read(*it);
        if (!value) {
            fail(key, "has the wrong type");
            return T{};
        }
        return std::move(*value);
    }

    // Nested records and lists keep the inner failure's own detail.
    template <class T>
    std::optional<T> nested(std::string_view key, bool isRequired, Result<T> (*read)(const json&)) {
        // An empty result means an absent optional member or a failure. With isRequired true it
        // can only mean a failure, which lets callers dereference the record once failed() is
        // false.
        if (failed()) return std::nullopt;
        auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) {
            if (isRequired) fail(key, "is missing");
            return std::nullopt;
        }
        auto value = read(*it);
        if (!value) {
            const auto* inner = value.error().template as<DecodingError>();
            // Puts the outer key before the inner text, so a root whose folder lacks an id reads:
            // folder: "id" is missing. An error of another type contributes its general text.
            error_ = DecodingError{std::string(key) + ": " + (inner ? inner->detail : value.error().text())};
            return std::nullopt;
        }
        return std::move(value).value();
    }

    // The list itself is required: missing or null is a failure, while an empty array gives an
    // empty vector.
    template <class T>
    std::optional<std::vector<T>> list(std::string_view key, Result<T> (*read)(const json&)) {
        if (failed()) return std::nullopt;
        auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) {
            fail(key, "is missing");
            return std::nullopt;
        }
        if (!it->is_array()) {
            fail(key, "is not a list");
            return std::nullopt;
        }
        std::vector<T> out;
        out.reserve(it->size());
        size_t index = 0;
        for (const auto& element : *it) {
            auto value = read(element);
            if (!value) {
                const auto* inner = value.error().template as<DecodingError>();
                // The index counts from zero, so a third item without an id gives: items[2]: "id"
                // is missing. One bad element rejects the whole list.
                error_ = DecodingError{std::string(key) + "[" + std::to_string(index) + "]: " +
                                       (inner ? inner->detail : value.error().text())};
                return std::nullopt;
            }
            out.push_back(std::move(value).value());
            ++index;
        }
        return out;
    }

private:
    void fail(std::string_view key, std::string_view what) {
        if (!error_) error_ = failure(key, what);
    }

    const json& object_;
    std::optional<DecodingError> error_;
};

std::optional<std::string> readText(const json& j) {
    if (!j.is_string()) return std::nullopt;
    // get_ref throws when the value has another type, so the type test has to come first.
    return j.get_ref<const std::string&>();
}

std::optional<bool> readBool(const json& j) {
    if (!j.is_boolean()) return std::nullopt;
    return j.get<bool>();
}

std::optional<int64_t> readInteger(const json& j) { return jsonInteger(j); }

DecodingError notAnObject() { return DecodingError{"expected a JSON object"}; }

Result<Person> decodePerson(const json& j) {
    if (!j.is_object()) return notAnObject();
    Fields f(j);
    Person p;
    p.id = f.required<int64_t>("id", readInteger);
    p.name = f.required<std::string>("name", readText);
    if (f.failed()) return f.error();
    return p;
}

Result<Root> decodeRoot(const json& j) {
    if (!j.is_object()) return notAnObject();
    Fields f(j);
    Root r;
    r.kind = f.required<std::string>("kind", readText);
    auto folder = f.nested<SyncItem>("folder", true, decodeSyncItem);
    r.drive = f.optional<bool>("drive", readBool);
    if (f.failed()) return f.error();
    // A required nested read that came back empty has recorded a failure, so folder holds a value
    // here.
    r.folder = std::move(*folder);
    return r;
}

Result<User> decodeUser(const json& j) {
    if (!j.is_object()) return notAnObject();
    Fields f(j);
    User u;
    u.id = f.required<int64_t>("id", readInteger);
    u.name = f.required<std::string>("name", readText);
    u.email = f.required<std::string>("email", readText);
    if (f.failed()) return f.error();
    return u;
}

}  // namespace

std::optional<int64_t> jsonInteger(const json& j) {
    // The library counts unsigned numbers as integers too. The second test sends those to the
    // range check below; without it 9223372036854775808 would be converted unchecked.
    if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<int64_t>();
    if (j.is_number_unsigned()) {
        auto u = j.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (j.is_number_float()) {
        // A whole number written with a fraction or exponent (12.0, 1e3) is still an integer.
        double d = j.get<double>();
        // 12.5 truncates to 12 and is refused. Infinity equals its own truncation, so it needs the
        // separate finiteness test.
        if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
        // The upper bound is 2^63 and is itself excluded: the largest int64_t, 2^63 - 1, has no
        // exact double and would round up to it. The lower bound, -2^63, is exact and allowed.
        // Converting a double outside this range is undefined behaviour.
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
        return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

Result<json> parseJSON(std::string_view bytes) {
    // With exceptions off, a syntax error yields a discarded value in place of a throw, hence the
    // test that follows.
    json j = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return DecodingError{"not valid JSON"};
    return j;
}

// Type, id and deleted are the required members. The others may be absent or null, but one with a
// wrong type still rejects the item and any list that contains it.
Result<SyncItem> decodeSyncItem(const json& j) {
    if (!j.is_object()) return notAnObject();
    Fields f(j);
    SyncItem s;
    s.type = f.required<std::string>("type", readText);
    s.id = f.required<int64_t>("id", readInteger);
    s.parent_id = f.optional<int64_t>("parent_id", readInteger);
    s.root_id = f.optional<int64_t>("root_id", readInteger);
    s.project_id = f.optional<int64_t>("project_id", readInteger);
    s.name = f.optional<std::string>("name", readText);
    s.size = f.optional<int64_t>("size", readInteger);
    s.mime = f.optional<std::string>("mime", readText);
    s.version_id = f.optional<int64_t>("version_id", readInteger);
    s.version_number = f.optional<int64_t>("version_number", readInteger);
    s.content_hash = f.optional<std::string>("content_hash", readText);
    s.locked_by = f.nested<Person>("locked_by", false, decodePerson);
    s.deleted = f.required<bool>("deleted", readBool);
    s.updated_at = f.optional<std::string>("updated_at", readText);
    s.modified_at = f.optional<std::string>("modified_at", readText);
    s.access = f.optional<std::string>("access", readText);
    if (f.failed()) return f.error();
    return s;
}

Result<ItemsResponse> decodeItemsResponse(const json& j) {
    if (!j.is_object()) return notAnObject();
    Fields f(j);
    ItemsResponse r;
    // The cursor may be absent here, while the roots, changes and me bodies must carry one.
    r.cursor = f.optional<int64_t>("cursor", readInteger);
    auto items = f.list<SyncItem>("items", decodeSyncItem);
    if (f.failed()) return f.error();
    r.items = std::move(*items);
    return r;
}

Result<RootsResponse> decodeRootsResponse(const json& j) {
    if (!j.is_object()) return notAnObject();
    Fields f(j);
    RootsResponse r;
    r.cursor = f.required<int64_t>("cursor", readInteger);
    auto roots = f.list<Root>("roots", decodeRoot);
    r.access_key = f.optional<std::string>("access_key", readText);
    if (f.failed()) return f.error();
    r.roots = std::move(*roots);
    return r;
}

Result<ChangesResponse> decodeChangesResponse(const json& j) {
    if (!j.is_object()) return notAnObject();
    Fields f(j);
    ChangesResponse r;
    r.cursor = f.required<int64_t>("cursor", readInteger);
    r.has_more = f.required<bool>("has_more", readBool);
    auto items = f.list<SyncItem>("items", decodeSyncItem);
    r.access_key = f.optional<std::string>("access_key", readText);
    if (f.failed()) return f.error();
    r.items = std::move(*items);
    return r;
}

Result<MeResponse> decodeMeResponse(const json& j) {
    if (!j.is_object()) return notAnObject();
    Fields f(j);
    MeResponse r;
    auto user = f.nested<User>("user", true, decodeUser);
    r.chunk_size = f.required<int64_t>("chunk_size", readInteger);
    r.cursor = f.required<int64_t>("cursor", readInteger);
    r.access_key = f.optional<std::string>("access_key", readText);
    if (f.failed()) return f.error();
    r.user = std::move(*user);
    return r;
}

Result<ItemResponse> decodeItemResponse(const json& j) {
    if (!j.is_object()) return notAnObject();
    Fields f(j);
    auto item = f.nested<SyncItem>("item", true, decodeSyncItem);
    if (f.failed()) return f.error();
    return ItemResponse{std::move(*item)};
}

// No member is required, so an empty object decodes to a body with nothing set.
Result<ConflictBody> decodeConflictBody(const json& j) {
    if (!j.is_object()) return notAnObject();
    Fields f(j);
    ConflictBody b;
    b.message = f.optional<std::string>("message", readText);
    b.wipe = f.optional<bool>("wipe", readBool);
    b.conflict = f.optional<std::string>("conflict", readText);
    b.current = f.nested<SyncItem>("current", false, decodeSyncItem);
    if (f.failed()) return f.error();
    return b;
}

namespace {
template <class T>
Result<T> decodeBytes(std::string_view bytes, Result<T> (*read)(const json&)) {
    auto parsed = parseJSON(bytes);
    // Moves the parse error into a Result<T>, so callers see syntax and shape problems through the
    // same type.
    if (!parsed) return std::move(parsed).takeError();
    return read(*parsed);
}
}  // namespace

// The argument says nothing about T, so a caller names it, as in decode<MeResponse>(bytes).
template <> Result<ItemsResponse> decode(std::string_view b) { return decodeBytes(b, decodeItemsResponse); }
template <> Result<RootsResponse> decode(std::string_view b) { return decodeBytes(b, decodeRootsResponse); }
template <> Result<ChangesResponse> decode(std::string_view b) { return decodeBytes(b, decodeChangesResponse); }
template <> Result<MeResponse> decode(std::string_view b) { return decodeBytes(b, decodeMeResponse); }
template <> Result<ItemResponse> decode(std::string_view b) { return decodeBytes(b, decodeItemResponse); }
template <> Result<ConflictBody> decode(std::string_view b) { return decodeBytes(b, decodeConflictBody); }

}  // namespace wendra
