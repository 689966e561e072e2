// Shared pieces of the write tests (create, modify, delete): the account, the conflicted copy's
// name and the conflict refusal they script, an extension over a temporary home, a domain
// service that records the extension's signals, a clock fixed on 1 May 2024, synchronous
// wrappers around the three calls, and the drive log without its timestamps.
// One fixture per test; the wrappers may be called from several threads at once.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider/DriveID.h"
#include "core/DriveShared.h"
#include "provider/FileProviderExtension.h"
#include "tests/support/TempDir.h"
#include "platform/framework/ItemTemplate.h"
#include "tests/support/Constants.h"
#include "tests/support/Eventually.h"

namespace wendra::test {

// The account as /me gives it to the write tests.
inline const std::string kMe = R"({"user":{"id":1,"name":"Ada","email":"ada@example.com"},"chunk_size":1048576,"cursor":40})";
// The conflicted copy of "a.txt" the fixture's device makes on its clock's day.
inline const std::string kCopyName = "a (Studio-Mac conflicted copy 2024-05-01).txt";

// A refusal's body naming its kind of conflict.
inline std::string conflictBody(const std::string& conflict, const std::string& message) {
    return nlohmann::json{{"message", message}, {"conflict", conflict}}.dump();
}

// Noon UTC, so the local date is 1 May 2024 in every time zone between -11 and +11 hours.
class May1Clock final : public Clock {
public:
    std::chrono::system_clock::time_point now() const override {
        return std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours{12};
    }
};

// Counts working-set signals; everything else is unused by the writes.
class SignalRecorder final : public fp::DomainService, public fp::DomainManager {
public:
    std::atomic<int> workingSetSignals{0};

    void getDomains(std::function<void(fp::Expected<std::vector<fp::DomainRecord>>)> completion) override {
        completion(std::vector<fp::DomainRecord>{record_});
    }
    void addDomain(const fp::DomainRecord&, fp::Completion completion) override { completion({}); }
    void removeDomain(const fp::DomainRecord&, fp::RemoveMode,
                      std::function<void(fp::Expected<std::optional<std::string>>)> completion) override {
        completion(std::optional<std::string>());
    }
    std::shared_ptr<fp::DomainManager> managerForDomain(const fp::DomainRecord&) override {
        return std::shared_ptr<fp::DomainManager>(std::shared_ptr<fp::DomainManager>{}, this);
    }
    const fp::DomainRecord& domain() const override { return record_; }
    void signalEnumerator(const std::string& container, fp::Completion completion) override {
        if (container == fp::kWorkingSetContainerItemIdentifier) ++workingSetSignals;
        completion({});
    }
    void reimportItemsBelow(const std::string&, fp::Completion completion) override { completion({}); }
    void getUserVisibleURL(const std::string&, std::function<void(fp::Expected<std::string>)> completion) override {
        completion(std::string("/tmp"));
    }
    fp::Expected<std::string> temporaryDirectory() override { return std::filesystem::temp_directory_path().string(); }

private:
    fp::DomainRecord record_{wendra::test::kDomainIdentifier, wendra::test::kDomainDisplayName, "", true};
};

// What one create or modify call answered, and how often.
struct ChangeOutcome {
    fp::ItemPtr item;
    fp::ItemFields remaining;
    bool fetchContent = false;
    std::optional<fp::Error> error;
    int calls = 0;
    int64_t completed = 0;
    int64_t total = 0;

    std::string identifier() const { return item ? item->itemIdentifier() : ""; }
    std::string filename() const { return item ? item->filename() : ""; }
};

struct DeleteOutcome {
    std::optional<fp::Error> error;
    int calls = 0;
    int64_t completed = 0;
    int64_t total = 0;
};

// Waits until the call's progress is complete: the task has finished, so no later callback
// can come, and the count of callbacks is final.
inline void waitFinished(const fp::Progress& progress) {
    EXPECT_TRUE(eventually([&] { return progress.isFinished(); }, std::chrono::seconds(60)));
}

inline ChangeOutcome awaitChange(const std::function<std::shared_ptr<fp::Progress>(fp::ReplicatedExtension::ItemChangeCompletion)>& call) {
    auto outcome = std::make_shared<ChangeOutcome>();
    auto mutex = std::make_shared<std::mutex>();
    auto progress = call([outcome, mutex](fp::ItemPtr item, fp::ItemFields remaining, bool fetch, std::optional<fp::Error> error) {
        std::lock_guard lock(*mutex);
        ++outcome->calls;
        outcome->item = std::move(item);
        outcome->remaining = remaining;
        outcome->fetchContent = fetch;
        outcome->error = std::move(error);
    });
    waitFinished(*progress);
    std::lock_guard lock(*mutex);
    ChangeOutcome result = *outcome;
    result.completed = progress->completedUnitCount();
    result.total = progress->totalUnitCount();
    return result;
}

class WriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        DriveShared::resetProcessState();
        DriveShared::setClock(nullptr);
    }
    void TearDown() override {
        extension_.reset();
        DriveShared::resetProcessState();
    }

    // Stores the account and starts a fresh extension (as a new process would).
    void connect(const std::string& baseUrl, const std::string& token = "tok", const std::string& device = "Studio-Mac") {
        ASSERT_TRUE(DriveShared::saveConfig(DriveConfig{baseUrl, token, device, {}, {}, {}, {}, {}}));
        startExtension();
    }
    void startExtension() {
        extension_.reset();
        ExtensionOptions options;
        options.domainService = signals;
        options.clock = std::make_shared<May1Clock>();
        extension_ = std::make_unique<FileProviderExtension>(fp::Domain{wendra::test::kDomainIdentifier, wendra::test::kDomainDisplayName}, options);
        logStart_ = logLines().size();
    }
    FileProviderExtension& extension() { return *extension_; }

    ChangeOutcome create(fp::ItemProperties properties, std::optional<std::filesystem::path> contents = std::nullopt,
                         fp::CreateItemOptions options = {}) {
        auto item = fp::ItemTemplate::make(std::move(properties));
        return awaitChange([&](auto completion) {
            return extension_->createItem(item, fp::ItemFields(), contents, options, std::move(completion));
        });
    }
    ChangeOutcome modify(fp::ItemProperties properties, fp::ItemFields changed, std::string baseContentVersion = "",
                         std::optional<std::filesystem::path> contents = std::nullopt) {
        auto item = fp::ItemTemplate::make(std::move(properties));
        return awaitChange([&](auto completion) {
            return extension_->modifyItem(item, fp::ItemVersion{std::move(baseContentVersion), "m"}, changed, contents,
                                          fp::ModifyItemOptions(), std::move(completion));
        });
    }
    DeleteOutcome remove(const std::string& identifier, std::string baseContentVersion = "",
                         fp::DeleteItemOptions options = {}) {
        auto outcome = std::make_shared<DeleteOutcome>();
        auto mutex = std::make_shared<std::mutex>();
        auto progress = extension_->deleteItem(identifier, fp::ItemVersion{std::move(baseContentVersion), "m"}, options,
                                               [outcome, mutex](fp::Expected<void> deleted) {
                                                   std::lock_guard lock(*mutex);
                                                   ++outcome->calls;
                                                   if (!deleted) outcome->error = deleted.error();
                                               });
        waitFinished(*progress);
        std::lock_guard lock(*mutex);
        DeleteOutcome result = *outcome;
        result.completed = progress->completedUnitCount();
        result.total = progress->totalUnitCount();
        return result;
    }

    // A file in the temporary home with these bytes.
    std::filesystem::path contentsFile(const std::string& bytes, const std::string& name = "contents") {
        const auto path = std::filesystem::path(home.path()) / name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return path;
    }

    // Every line of drive.log without its timestamp.
    static std::vector<std::string> logLines() {
        std::vector<std::string> lines;
        std::ifstream in(DriveShared::logPath());
        for (std::string line; std::getline(in, line);) {
            const auto space = line.find(' ');
            lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
        }
        return lines;
    }
    // The lines written since the extension started.
    std::vector<std::string> newLogLines() const {
        auto lines = logLines();
        return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(std::min(logStart_, lines.size())), lines.end());
    }

    TempHome home;
    std::shared_ptr<SignalRecorder> signals = std::make_shared<SignalRecorder>();

private:
    std::unique_ptr<FileProviderExtension> extension_;
    size_t logStart_ = 0;
};

inline bool isError(const std::optional<fp::Error>& error, const char* domain, int64_t code) {
    return error && error->domain == domain && error->code == code;
}

}  // namespace wendra::test
