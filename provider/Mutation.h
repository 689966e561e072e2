// What the three mutations (create, modify, delete) share: the Unicode forms of names, and
// the guard that makes every call answer its host callback exactly once and finish its 1-unit
// progress, whatever happens in its task. Answer is thread-safe and shared by the call's entry
// and its task; the rest are pure functions.
#pragma once

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <optional>
#include <utility>

#include "core/DriveAPI.h"
#include "core/Error.h"
#include "core/Sha256.h"
#include "platform/framework/ContentDigests.h"
#include "platform/framework/Error.h"
#include "platform/framework/Expected.h"
#include "platform/framework/Item.h"
#include "platform/framework/ItemFields.h"
#include "platform/framework/Progress.h"

namespace wendra::mutation {

namespace detail {

inline std::string normalized(const icu::Normalizer2* form, std::string_view name) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString out = form->normalize(text, status);
    if (U_FAILURE(status)) return std::string(name);
    std::string bytes;
    out.toUTF8String(bytes);
    return bytes;
}

}  // namespace detail

// The name in Unicode Normalization Form C, as the server is sent it. Unchanged when ICU has
// no NFC data (it always has; the fallback only keeps a broken install from failing writes).
inline std::string composed(std::string_view name) {
    // Fetched once under the language's static-initialisation guard, which publishes ICU's
    // lazily built instance to every thread.
    static const icu::Normalizer2* const nfc = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* form = icu::Normalizer2::getNFCInstance(status);
        return U_FAILURE(status) ? nullptr : form;
    }();
    if (nfc == nullptr) return std::string(name);
    return detail::normalized(nfc, name);
}

// Two names the user sees as the same text: equal once both are fully decomposed.
inline bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    static const icu::Normalizer2* const nfd = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* form = icu::Normalizer2::getNFDInstance(status);
        return U_FAILURE(status) ? nullptr : form;
    }();
    if (nfd == nullptr) return a == b;
    return detail::normalized(nfd, a) == detail::normalized(nfd, b);
}

// Upload arguments for a new file (a conflicted copy included): folder and name, no file.
inline UploadArguments newFileUpload(const std::filesystem::path& contents, std::optional<int64_t> folderId,
                                     std::string name, std::optional<int64_t> knownCursor = std::nullopt) {
    UploadArguments arguments;
    arguments.fileURL = contents;
    arguments.folderId = folderId;
    arguments.name = std::move(name);
    arguments.knownCursor = knownCursor;
    return arguments;
}

// Upload arguments for a new version of a file, based on the version the edit started from.
inline UploadArguments newVersionUpload(const std::filesystem::path& contents, int64_t fileId,
                                        std::optional<int64_t> baseVersionId) {
    UploadArguments arguments;
    arguments.fileURL = contents;
    arguments.fileId = fileId;
    arguments.baseVersionId = baseVersionId;
    return arguments;
}

// The host's block digests as the fingerprint of the file they describe; absent when they
// do not cover it whole (the upload then fingerprints the file itself).
inline std::optional<KnownFingerprint> knownFingerprint(const std::optional<fp::ContentDigests>& digests) {
    if (!digests || digests->blockSize <= 0 || digests->identity.size < 0) return std::nullopt;
    const int64_t size = digests->identity.size;
    const int64_t blocks = size / digests->blockSize + (size % digests->blockSize != 0 ? 1 : 0);
    if (static_cast<int64_t>(digests->blocks.size()) != blocks) return std::nullopt;
    KnownFingerprint known;
    known.fingerprint.size = size;
    known.fingerprint.chunkSize = digests->blockSize;
    Sha256 contentHash;
    for (int64_t i = 0; i < blocks; ++i) {
        const std::string& hash = digests->blocks[static_cast<size_t>(i)];
        if (hash.size() != 64) return std::nullopt;
        contentHash.update(hash);
        known.fingerprint.chunks.push_back(Chunk{i, hash, std::min(digests->blockSize, size - i * digests->blockSize)});
    }
    known.fingerprint.contentHash = contentHash.finishHex();
    const auto& of = digests->identity;
    known.of = FileIdentity{of.device, of.inode, of.size, of.modifiedNs};
    return known;
}

// `arguments` with the fingerprint known beforehand, if any.
inline UploadArguments knowing(UploadArguments arguments, const std::optional<KnownFingerprint>& known) {
    arguments.known = known;
    return arguments;
}

// The completion of one host call, run at most once, and the call's progress, completed once
// the task is over. The first answer wins; later ones are dropped and report false.
class Answer {
public:
    explicit Answer(std::shared_ptr<fp::Progress> progress) : progress_(std::move(progress)) {}
    virtual ~Answer() = default;
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    virtual bool fail(fp::Error error) = 0;
    bool answered() const { return answered_.load(); }
    void finish() { progress_->setCompletedUnitCount(progress_->totalUnitCount()); }

protected:
    bool claim() { return !answered_.exchange(true); }

private:
    std::shared_ptr<fp::Progress> progress_;
    std::atomic<bool> answered_{false};
};

// Create and modify: the item as the server now holds it, no fields left to apply.
class ChangeAnswer final : public Answer {
public:
    using Completion = std::function<void(fp::ItemPtr, fp::ItemFields, bool, std::optional<fp::Error>)>;
    ChangeAnswer(Completion completion, std::shared_ptr<fp::Progress> progress)
        : Answer(std::move(progress)), completion_(std::move(completion)) {}

    bool item(fp::ItemPtr item, bool fetchContent = false) {
        if (!claim()) return false;
        completion_(std::move(item), fp::ItemFields(), fetchContent, std::nullopt);
        return true;
    }
    bool fail(fp::Error error) override {
        if (!claim()) return false;
        completion_(nullptr, fp::ItemFields(), false, std::move(error));
        return true;
    }

private:
    Completion completion_;
};

// Delete: success, or the error.
class DeleteAnswer final : public Answer {
public:
    using Completion = std::function<void(fp::Expected<void>)>;
    DeleteAnswer(Completion completion, std::shared_ptr<fp::Progress> progress)
        : Answer(std::move(progress)), completion_(std::move(completion)) {}

    bool success() {
        if (!claim()) return false;
        completion_({});
        return true;
    }
    bool fail(fp::Error error) override {
        if (!claim()) return false;
        completion_(std::move(error));
        return true;
    }

private:
    Completion completion_;
};

// A failure nobody planned for (an exception out of a library, memory exhaustion), as an
// error that reports like any other: Cocoa 512 with the exception's text.
inline Error unexpectedFailure(const char* what) {
    return PlatformError{fp::kCocoaErrorDomain, fp::CocoaErrorCode::fileWriteUnknown,
                         std::string("Unexpected failure: ") + (what != nullptr ? what : "unknown exception")};
}

// Runs a mutation's task body. An exception that escapes it is handed to `report` (which logs
// and answers) unless the host was already answered; should that report throw too, the host
// still gets a bare write error. The progress is completed last, on every path.
template <class Body, class Report>
void runTask(Answer& answer, Body&& body, Report&& report) {
    auto unexpected = [&](const char* what) {
        if (answer.answered()) return;
        try {
            report(unexpectedFailure(what));
        } catch (...) {
        }
        try {
            answer.fail(fp::fileWriteUnknownError());
        } catch (...) {
        }
    };
    try {
        body();
    } catch (const std::exception& e) {
        unexpected(e.what());
    } catch (...) {
        unexpected(nullptr);
    }
    answer.finish();
}

// Queues `task` on a pool through `submit`. When the extension is shutting down (or the task
// cannot even be queued) the host is told to try again later, which it does for -1004.
template <class Submit, class Task>
void start(Answer& answer, Submit&& submit, Task&& task) {
    bool queued = false;
    try {
        queued = submit(std::forward<Task>(task));
    } catch (...) {
    }
    if (queued) return;
    try {
        answer.fail(fp::serverUnreachableError());
    } catch (...) {
    }
    answer.finish();
}

}  // namespace wendra::mutation
