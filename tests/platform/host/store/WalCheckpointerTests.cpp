#include <string>

#include <gtest/gtest.h>

#include "platform/host/store/Sqlite.h"
#include "platform/host/store/WalCheckpointer.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"

namespace fp::host {
namespace {

// A log that a reader keeps from starting again stays past the thread's mark: once copied as
// far as the reader allows, small commits after it wait for a thousand more pages rather than
// being copied (and flushed) one by one.
TEST(WalCheckpointerTest, ALogKeptLongIsCopiedAgainOnlyOnceEnoughOfItIsNew) {
    wendra::test::TempDir temp{"fp-wal"};
    const std::string path = temp.path() + "/db.sqlite";
    auto writer = Database::open(path);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer->exec("PRAGMA wal_autocheckpoint=0; CREATE TABLE t (v BLOB);").ok());
    ASSERT_TRUE(writer->exec("INSERT INTO t VALUES (zeroblob(6000000))").ok());
    // A reader on the log as it is now: the log cannot start again under it.
    auto reader = Database::open(path);
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE(reader->exec("BEGIN; SELECT count(*) FROM t;").ok());
    auto checkpointer = WalCheckpointer::start(path);
    ASSERT_TRUE(checkpointer.ok());
    (*checkpointer)->attach(*writer);

    ASSERT_TRUE(writer->exec("INSERT INTO t VALUES (0)").ok());
    ASSERT_TRUE(wendra::test::eventually([&] { return (*checkpointer)->checkpoints() == 1; }));
    for (int i = 1; i < 300; ++i) ASSERT_TRUE(writer->exec("INSERT INTO t VALUES (" + std::to_string(i) + ")").ok());
    EXPECT_EQ((*checkpointer)->checkpoints(), 1);
    ASSERT_TRUE(reader->exec("COMMIT").ok());
    ASSERT_TRUE(writer->exec("INSERT INTO t VALUES (zeroblob(6000000))").ok());
    EXPECT_TRUE(wendra::test::eventually([&] { return (*checkpointer)->checkpoints() == 2; }));
}

}  // namespace
}  // namespace fp::host
