/*
 * Feeds JSON bodies to decode<T> and checks which ones it turns into typed values and which it
 * refuses. A table of ItemsResponse bodies drives one parameterised test that looks only at
 * success or failure, and at the error's type on failure. The plain tests after it compare decoded
 * values, required cursors, optional fields and very deep nesting. The tests share only the
 * constant kItem, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/WireDecoding.h"

using namespace wendra;

namespace {

// Left open on purpose: the closing brace is absent, so a case can append more fields before
// ending the object itself, as in kItem + ,"parent_id":null}]}.
const std::string kItem = R"({"type":"file","id":7,"deleted":false)";

struct DecodeCase {
    // Becomes the suffix of the gtest name, so it must be unique and hold no spaces or
    // punctuation.
    const char* name;
    std::string body;
    bool ok;
};

class ItemsDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(ItemsDecoding, FollowsTheStrictRules) {
    auto result = decode<ItemsResponse>(GetParam().body);
    EXPECT_EQ(result.ok(), GetParam().ok);
    if (!result.ok()) {
        EXPECT_TRUE(result.error().is<DecodingError>()) << result.error().text();
    }
}

// The integer cases sit on the edges of int64: 9223372036854775808 is 2^63, one more than fits,
// while -9223372036854775808 fits exactly. Notation doesn't matter but value does, so 7.0 passes
// and 7.5 fails. Null counts as absent, which suits parent_id and cursor.
INSTANTIATE_TEST_SUITE_P(
    Cases, ItemsDecoding,
    testing::Values(
        DecodeCase{"minimal", R"({"items":[)" + kItem + "}]}", true},
        DecodeCase{"missingDeleted", R"({"items":[{"type":"file","id":7}]})", false},
        DecodeCase{"nullParentIsAbsent", R"({"items":[)" + kItem + R"(,"parent_id":null}]})", true},
        DecodeCase{"textSizeFails", R"({"items":[)" + kItem + R"(,"size":"12"}]})", false},
        DecodeCase{"fractionalIdFails", R"({"items":[{"type":"file","id":7.5,"deleted":false}]})", false},
        DecodeCase{"wholeFloatIsInteger", R"({"items":[{"type":"file","id":7.0,"deleted":false}]})", true},
        DecodeCase{"int64OverflowFails", R"({"items":[{"type":"file","id":9223372036854775808,"deleted":false}]})", false},
        DecodeCase{"int64MinAccepted", R"({"items":[{"type":"file","id":-9223372036854775808,"deleted":false}]})", true},
        DecodeCase{"hugeExponentFails", R"({"items":[{"type":"file","id":1e400,"deleted":false}]})", false},
        DecodeCase{"numberAsBoolFails", R"({"items":[{"type":"file","id":7,"deleted":0}]})", false},
        DecodeCase{"badLockOwnerFails", R"({"items":[)" + kItem + R"(,"locked_by":{"id":1}}]})", false},
        DecodeCase{"oneBadElementFailsTheList", R"({"items":[)" + kItem + R"(},{"id":3}]})", false},
        DecodeCase{"unknownKeysIgnored", R"({"x":1,"items":[)" + kItem + R"(,"zzz":{"a":[1]}}]})", true},
        DecodeCase{"cursorOptional", R"({"cursor":null,"items":[]})", true},
        DecodeCase{"itemsRequired", R"({"cursor":3})", false},
        DecodeCase{"notAnObject", R"([1,2])", false},
        DecodeCase{"invalidUTF8", "{\"items\":[{\"type\":\"f\xff\",\"id\":1,\"deleted\":false}]}", false},
        DecodeCase{"truncated", R"({"items":[{"type":"file",)", false},
        DecodeCase{"empty", "", false}),
    [](const auto& info) { return info.param.name; });

TEST(WireDecoding, ReadsEveryItemField) {
    auto r = decode<ItemResponse>(R"({"item":{"type":"file","id":5,"parent_id":2,"root_id":1,"project_id":9,
        "name":"a.txt","size":12,"mime":"text/plain","version_id":33,"version_number":4,"content_hash":"ab",
        "locked_by":{"id":8,"name":"Ann"},"deleted":false,"updated_at":"u","modified_at":"m","access":"view"}})");
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The values are positional, and the numbers all differ, so two swapped ids in the decoder
    // would show up as a mismatch.
    SyncItem expected{"file", 5, 2, 1, 9, "a.txt", 12, "text/plain", 33, 4, "ab", Person{8, "Ann"}, false, "u", "m", "view"};
    EXPECT_EQ(r->item, expected);
    // Only the nested name changes, which shows that equality looks inside locked_by and not just
    // at its presence.
    expected.locked_by->name = "Bob";
    EXPECT_NE(r->item, expected);
}

TEST(WireDecoding, CursorIsRequiredForRootsAndChanges) {
    EXPECT_FALSE(decode<RootsResponse>(R"({"roots":[]})").ok());
    EXPECT_FALSE(decode<ChangesResponse>(R"({"has_more":false,"items":[]})").ok());
    auto roots = decode<RootsResponse>(R"({"cursor":4,"roots":[{"kind":"studio","folder":{"type":"folder","id":1,"deleted":false},"drive":null}]})");
    ASSERT_TRUE(roots.ok());
    EXPECT_FALSE(roots->roots[0].drive.has_value());
}

TEST(WireDecoding, ConflictBodyAndMe) {
    auto empty = decode<ConflictBody>("{}");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, ConflictBody{});
    auto conflict = decode<ConflictBody>(R"({"message":"m","conflict":"changed","current":{"type":"file","id":1,"deleted":false}})");
    ASSERT_TRUE(conflict.ok());
    EXPECT_EQ(conflict->conflict, "changed");
    EXPECT_EQ(conflict->current->id, 1);
    // The sole difference from the next body is the user's email, so that is what makes this one
    // fail.
    EXPECT_FALSE(decode<MeResponse>(R"({"user":{"id":1,"name":"A"},"chunk_size":4,"cursor":1})").ok());
    EXPECT_TRUE(decode<MeResponse>(R"({"user":{"id":1,"name":"A","email":"e"},"chunk_size":4,"cursor":1})").ok());
}

TEST(WireDecoding, HostileBodiesFailWithoutCrashing) {
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    EXPECT_TRUE(decode<ItemsResponse>(deep).error().is<DecodingError>());
    // The deep value sits under an unknown key and must be skipped at any depth, whereas the body
    // above fails because its top level is an array.
    std::string deepObject = R"({"items":[)" + kItem + R"(,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}]}";
    EXPECT_TRUE(decode<ItemsResponse>(deepObject).ok());
    // The length is given because a plain C string would end at the first NUL and leave an empty
    // body.
    EXPECT_FALSE(decode<ConflictBody>(std::string("\0\0\0", 3)).ok());
}

}  // namespace
