/*
 * Damages stored state on disk and checks what the host does when it next reads it. The
 * parameterised tests build a replica, spoil its closed database, and pass it to
 * openReplicaRecovering, which either sets the file aside and starts afresh or refuses and leaves
 * it untouched. Which of the two happens depends on what can still be read and on whether files
 * lie in the contents folder. A separate test gives a Daemon a broken registry and counts the
 * lines it logs.
 */
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/framework/ItemTemplate.h"
#include "platform/host/app/Daemon.h"
#include "platform/host/store/ReplicaRecovery.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "tests/platform/host/ListChildren.h"

using fp::host::test::listChildren;

namespace fp::host {
namespace {

namespace fs = std::filesystem;

using wendra::test::contents;

// `none` still alters the file: it raises the schema number, which leaves a sound database that
// must be refused for another reason.
enum class Damage { header, itemsTable, none };

// The first three fields after the name set the scene; `rebuilt` is the expected outcome.
struct RecoveryCase {
    const char* name;
    Damage damage;
    bool unsentChange;
    bool filesInContents;
    bool rebuilt;
};

class ReplicaRecovery : public ::testing::TestWithParam<RecoveryCase> {
protected:
    void SetUp() override {
        fs::create_directory(dir / "contents");
    }

    // A replica holding one listed file and, when asked, one file created here and not yet sent.
    void build(bool unsent) {
        auto r = Replica::open((dir / "replica.sqlite").string(), "Drive");
        ASSERT_TRUE(r.ok());
        auto listed = ItemTemplate::make({.itemIdentifier = "f1", .parentItemIdentifier = kRootContainerItemIdentifier,
                                          .filename = "listed.txt", .contentType = UTType::data(), .itemVersion = {"1", "1"}});
        ASSERT_TRUE(listChildren(**r, kRootLocalId, {listed}, 1).ok());
        // Creates an entry on this side, which leaves a change waiting in the database. The
        // replica is local to this method, so it is destroyed on return and damage() works on a
        // closed file.
        if (unsent) {
            ReplicaDelta delta;
            ASSERT_EQ((*r)->createLocal(kRootLocalId, "new.txt", false, 1, 0, delta).error, 0);
        }
    }
    // Overwrites bytes of the closed database file: the header, or the first page of the items table.
    void damage(Damage how) {
        if (how == Damage::none) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open((dir / "replica.sqlite").c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
            return;
        }
        // The SQLite header is the first 100 bytes of the file.
        int64_t offset = 0, length = 100;
        if (how == Damage::itemsTable) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open((dir / "replica.sqlite").c_str(), &db), SQLITE_OK);
            sqlite3_stmt* s = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM sqlite_master"
                                             " WHERE name = 'items'", -1, &s, nullptr), SQLITE_OK);
            ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
            length = sqlite3_column_int64(s, 1);
            // SQLite numbers pages from 1, so root page 3 with pages of 4096 bytes starts at 8192.
            // The whole page is overwritten, while the header and the schema stay readable unless
            // they share it.
            offset = (sqlite3_column_int64(s, 0) - 1) * length;
            // The statement has to go first: sqlite3_close refuses to close a connection that
            // still has one.
            sqlite3_finalize(s);
            sqlite3_close(db);
        }
        // Opening with both in and out keeps the existing bytes; out alone would empty the file.
        std::fstream file(dir / "replica.sqlite", std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(offset);
        file << std::string(static_cast<size_t>(length), '\xA5');
        ASSERT_TRUE(file.good());
    }
    // The databases set aside, without their journal files.
    std::vector<fs::path> setAside() {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir))
            if (const auto name = e.path().filename().string();
                name.starts_with("replica.sqlite.damaged-") && !name.ends_with("-wal") && !name.ends_with("-shm"))
                out.push_back(e.path());
        return out;
    }

    // Must stay declared before `dir`, which is initialised from its path.
    wendra::test::TempDir temp{"fp-recovery"};
    const fs::path dir = temp.path();
};

TEST_P(ReplicaRecovery, ADamagedReplicaIsRebuiltOnlyWhenNothingUnsentCanBeInIt) {
    const auto& c = GetParam();
    build(c.unsentChange);
    damage(c.damage);
    if (c.filesInContents) std::ofstream(dir / "contents" / "2") << "written here";
    // Read after the damage, so the comparisons below prove that the spoiled file itself was kept
    // byte for byte, either set aside or in place.
    const std::string before = contents(dir / "replica.sqlite");

    testing::internal::CaptureStderr();
    auto r = openReplicaRecovering(dir / "replica.sqlite", "Drive", dir / "contents", "d1");
    const std::string logged = testing::internal::GetCapturedStderr();

    if (c.rebuilt) {
        ASSERT_TRUE(r.ok()) << r.error().localizedDescription();
        EXPECT_FALSE((*r)->nodeByIdentifier("f1"));  // listed again from the provider
        EXPECT_FALSE((*r)->anchor());
        const auto aside = setAside();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(contents(aside[0]), before);
        EXPECT_NE(logged.find("damaged"), std::string::npos) << logged;
        EXPECT_NE(logged.find(aside[0].string()), std::string::npos) << logged;
        return;
    }
    // A refusal must change nothing on disk, so that unsent work can still be rescued by hand.
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(setAside().empty());
    EXPECT_EQ(contents(dir / "replica.sqlite"), before);
    const std::string said = r.error().localizedDescription();
    if (c.damage == Damage::none) {
        EXPECT_NE(said.find("newer"), std::string::npos) << said;
        return;
    }
    // The message has to name the damaged file, the way out, and the folder whose files may
    // matter.
    EXPECT_NE(said.find((dir / "replica.sqlite").string() + " is damaged"), std::string::npos) << said;
    EXPECT_NE(said.find("move " + (dir / "replica.sqlite").string() + " away"), std::string::npos) << said;
    EXPECT_NE(said.find((dir / "contents").string()), std::string::npos) << said;
}

// With the header gone the queue cannot be read, so the contents folder decides: empty means
// rebuild, a file in it means refuse. With just the items table spoiled the queue decides instead:
// an empty one allows a rebuild despite the file, a waiting change forbids it. The names serve as
// test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, ReplicaRecovery,
    ::testing::Values(RecoveryCase{"UnreadableWithNoContents", Damage::header, true, false, true},
                      RecoveryCase{"UnreadableWithContents", Damage::header, false, true, false},
                      RecoveryCase{"QueueReadsEmpty", Damage::itemsTable, false, true, true},
                      RecoveryCase{"QueueHoldsAChange", Damage::itemsTable, true, true, false},
                      RecoveryCase{"NotDamagedButNewer", Damage::none, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DamagedRegistry, IsLoggedWithItsCauseOnceAndTheDomainsKeepRunning) {
    const wendra::test::TempDir temp{"fp-registry"};
    const std::string& root = temp.path();
    const Locations locations{root + "/state", root + "/fileproviderd.sock", root + "/home"};
    fs::create_directories(locations.stateRoot);
    // JSON cut off in the middle. The unnamed stream closes at the end of this statement, so the
    // text is on disk before the Daemon looks.
    std::ofstream(locations.registryPath()) << "{\"domains\": [";
    Daemon daemon(locations, DaemonOptions{});

    testing::internal::CaptureStderr();
    daemon.reconcile();
    daemon.reconcile();  // the same damage is not logged at every look
    const std::string logged = testing::internal::GetCapturedStderr();

    EXPECT_NE(logged.find("The file " + locations.registryPath() + " is corrupt (not JSON)"), std::string::npos) << logged;
    // One newline in total means one line for two looks, with nothing else logged beside it.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
}

}  // namespace
}  // namespace fp::host
