// The queue's smaller rules as tables: which names are temporary (a new file under one waits
// for the rename that follows), and how many changes go out at once by how long answers take.
#include <gtest/gtest.h>

#include "platform/host/queue/ChangeQueue.h"
#include "platform/host/queue/rules/TemporaryNames.h"

namespace fp::host {
namespace {

TEST(TemporaryNames, EditorsDownloadsAndBackupsButNotDocuments) {
    for (const char* name : {".doc-1.txt.swp", ".goutputstream-ABC123", "report.txt~", "#notes.org#", "~$budget.xlsx",
                             "lu1234.tmp", "movie.mkv.part", "steps.db-journal", "setup.exe.crdownload", "a.TMP", "draft.bak"})
        EXPECT_TRUE(looksTemporary(name)) << name;
    for (const char* name : {"doc.txt", "Report.pdf", "archive.tar.gz", "tmp", "part", "#", "a#", "notes.tmpl", "steps.db-wal", "journal", ""})
        EXPECT_FALSE(looksTemporary(name)) << name;
}

TEST(InFlightLimit, NearAnswersKeepAFewOutAFarLinkMany) {
    using std::chrono::milliseconds;
    const QueueOptions defaults;
    struct Case {
        QueueOptions options;
        milliseconds answer;
        size_t limit;
    };
    const Case cases[] = {
        {defaults, milliseconds(0), 4},                               // nothing answered yet
        {defaults, milliseconds(3), 4},                               // loopback
        {defaults, milliseconds(24), 4},
        {defaults, milliseconds(25), 16},                             // a round trip of a far link
        {defaults, milliseconds(400), 16},
        {QueueOptions{.maxInFlight = 1}, milliseconds(400), 1},      // one at a time stays one at a time
        {QueueOptions{.maxInFlight = 2}, milliseconds(0), 2},        // the ceiling bounds the near limit too
        {QueueOptions{.maxInFlight = 8, .nearInFlight = 0}, milliseconds(0), 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(inFlightLimit(c.options, c.answer), c.limit) << c.answer.count() << " ms, ceiling " << c.options.maxInFlight;
}

}  // namespace
}  // namespace fp::host
