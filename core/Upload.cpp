// Chunked upload: announce the fingerprint, send only the chunks the server lacks, then ask
// the server to assemble the file and read it back. Each byte is hashed once on this side: a
// fingerprint taken as the file was written is trusted while the file opened for sending is
// still the one it describes; one taken here, by a separate read, is checked again as each
// chunk leaves.
#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/Chunking.h"
#include "core/DriveAPI.h"
#include "core/FileHandle.h"
#include "core/OperationScope.h"
#include "core/Sha256.h"

namespace wendra {

namespace {

using nlohmann::json;

// Chunks left to send from which two go at once (a file of a few chunks gains nothing).
constexpr size_t kTwoStreamsFrom = 4;

// The server answered 2xx but without the value the upload needs.
DriveAPIError missingValue() { return DriveAPIError::http(500); }

// One chunk read from the file while it is sent, hashed on the way when `verify`. A chunk
// that is shorter (or hashes differently) than when it was fingerprinted stops the transfer
// before its last byte leaves, so the server never receives a whole chunk that is not the
// fingerprinted one.
// Exactly the recorded size is read: bytes appended after the fingerprint are not part of
// this upload. Hashing while sending keeps the check off the critical path and holds no chunk
// in memory.
class ChunkBody final : public BodySource {
public:
    ChunkBody(FileHandle& file, int64_t offset, const Chunk& chunk, bool verify)
        : file_(file), offset_(offset), chunk_(chunk), verify_(verify) {}

    int64_t length() const override { return chunk_.size; }

    Result<size_t> read(char* into, size_t size) override {
        const auto wanted = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), chunk_.size - sent_));
        if (wanted == 0) return size_t{0};
        auto count = file_.read(into, wanted);
        if (!count) return std::move(count).takeError();
        if (*count != wanted) return DriveAPIError::localChanged();
        if (verify_) hash_.update(into, *count);
        sent_ += static_cast<int64_t>(*count);
        if (verify_ && sent_ == chunk_.size && hash_.finishHex() != chunk_.hash) return DriveAPIError::localChanged();
        return *count;
    }

    Result<void> rewind() override {
        if (auto positioned = file_.seek(offset_); !positioned) return positioned;
        hash_ = Sha256();
        sent_ = 0;
        return {};
    }

private:
    FileHandle& file_;
    const int64_t offset_;
    const Chunk& chunk_;
    const bool verify_;
    Sha256 hash_;
    int64_t sent_ = 0;
};

json startBody(const Fingerprint& fingerprint, const UploadArguments& arguments, const std::string& device) {
    json chunks = json::array();
    for (const Chunk& chunk : fingerprint.chunks)
        chunks.push_back({{"index", chunk.index}, {"hash", chunk.hash}, {"size", chunk.size}});
    json body = {{"size", fingerprint.size}, {"chunks", std::move(chunks)}, {"strict", true}, {"device", device}};
    if (arguments.folderId) body["folder_id"] = *arguments.folderId;
    if (arguments.name) body["name"] = *arguments.name;
    if (arguments.fileId) body["file_id"] = *arguments.fileId;
    if (arguments.baseVersionId) body["base_version_id"] = *arguments.baseVersionId;
    if (arguments.knownCursor) body["known_cursor"] = *arguments.knownCursor;
    if (arguments.mime) body["mime"] = *arguments.mime;
    return body;
}

// The indexes the server still needs; anything but a list of integers counts as none.
std::set<int64_t> missingChunks(const json& reply) {
    std::set<int64_t> missing;
    auto list = reply.find("missing");
    if (list == reply.end() || !list->is_array()) return missing;
    for (const json& element : *list) {
        auto index = jsonInteger(element);
        if (!index) return {};
        missing.insert(*index);
    }
    return missing;
}

// The upload id comes from the server; encoded as one path segment it cannot step into
// another path ("/", "..", "?").
std::string pathSegment(const std::string& text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string segment;
    for (unsigned char c : text) {
        const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (alphanumeric || c == '-' || c == '_' || c == '~' || (c == '.' && text != "." && text != "..")) {
            segment += static_cast<char>(c);
        } else {
            segment += '%';
            segment += kDigits[c >> 4];
            segment += kDigits[c & 0x0f];
        }
    }
    return segment;
}

// The known fingerprint, when it is cut in chunks of `chunkSize` and covers the file it describes.
std::optional<Fingerprint> knownFingerprint(const std::optional<KnownFingerprint>& known, int64_t chunkSize) {
    if (!known || known->fingerprint.chunkSize != chunkSize || known->of.size != known->fingerprint.size) return std::nullopt;
    return known->fingerprint;
}

}  // namespace

Result<SyncItem> DriveAPI::upload(const UploadArguments& arguments) {
    auto known = knownFingerprint(arguments.known, chunkSize());
    const bool trusted = known.has_value();
    auto fingerprint = known ? Result<Fingerprint>(std::move(*known)) : DriveAPI::fingerprint(arguments.fileURL, chunkSize());
    if (!fingerprint) return std::move(fingerprint).takeError();

    auto started = request("POST", "/uploads", {}, startBody(*fingerprint, arguments, config.device));
    if (!started) return std::move(started).takeError();
    auto startReply = parseJSON(*started);
    if (!startReply) return std::move(startReply).takeError();
    const json start = startReply->is_object() ? std::move(*startReply) : json::object();

    auto uploadIdMember = start.find("upload_id");
    if (uploadIdMember == start.end() || !uploadIdMember->is_string()) return missingValue();
    const std::string uploadId = pathSegment(uploadIdMember->get<std::string>());
    const std::set<int64_t> missing = missingChunks(start);

    // A known fingerprint holds only for the very file it was taken of: one replaced or
    // changed since stops the upload before any chunk leaves.
    if (!missing.empty() || trusted) {
        std::vector<const Chunk*> sending;
        for (const Chunk& chunk : fingerprint->chunks)
            if (missing.contains(chunk.index)) sending.push_back(&chunk);
        std::atomic<size_t> next{0};
        std::atomic<bool> stopped{false};
        // Sends the next chunk not yet taken until none is left or a stream failed.
        const auto stream = [&]() -> Result<void> {
            auto file = FileHandle::openForReading(arguments.fileURL);
            if (!file) return std::move(file).takeError();
            if (trusted) {
                auto identity = file->identity();
                if (!identity) return std::move(identity).takeError();
                if (*identity != arguments.known->of) return DriveAPIError::localChanged();
            }
            for (size_t i; !stopped && (i = next++) < sending.size();) {
                const Chunk& chunk = *sending[i];
                auto offset = chunkOffset(chunk.index, fingerprint->chunkSize);
                if (!offset) return std::move(offset).takeError();
                if (auto positioned = file->seek(*offset); !positioned) return std::move(positioned).takeError();
                ChunkBody body(*file, *offset, chunk, !trusted);
                auto sent = request("PUT", "/uploads/" + uploadId + "/chunks/" + std::to_string(chunk.index), body);
                if (!sent) return std::move(sent).takeError();
            }
            return {};
        };
        const auto streamed = [&]() -> Result<void> {
            auto done = stream();
            if (!done) stopped = true;
            return done;
        };
        // Chunks of a large file go two at a time: one after another, the link idles a round
        // trip between chunks and each starts slowly again after the pause, which cost a far
        // link a tenth of its throughput. Two keep it busy; more only share the same bytes.
        Result<void> second;
        bool secondWaitedOut = false;
        std::optional<std::thread> helper;
        if (sending.size() >= kTwoStreamsFrom) {
            const OperationScope* scope = OperationScope::current();
            helper.emplace([&, cancelled = scope ? scope->cancelled() : nullptr] {
                OperationScope own(cancelled);
                second = streamed();
                secondWaitedOut = own.waitedOut();
            });
        }
        auto first = streamed();
        if (helper) helper->join();
        if (OperationScope* scope = OperationScope::current(); scope && secondWaitedOut) scope->setWaitedOut();
        if (!first) return std::move(first).takeError();
        if (!second) return std::move(second).takeError();
    }

    auto completed = request("POST", "/uploads/" + uploadId + "/complete");
    if (!completed) return std::move(completed).takeError();
    auto completion = parseJSON(*completed);
    if (!completion) return std::move(completion).takeError();
    if (!completion->is_object()) return missingValue();
    auto fileMember = completion->find("file");
    if (fileMember == completion->end() || !fileMember->is_object()) return missingValue();
    auto idMember = fileMember->find("id");
    if (idMember == fileMember->end()) return missingValue();
    auto fileId = jsonInteger(*idMember);
    if (!fileId) return missingValue();
    // A completion that describes the file whole is the version these bytes made: reading it
    // back cost a round trip per file, and could meet a later writer's version instead.
    if (auto own = decodeSyncItem(*fileMember); own && own->id == *fileId && !own->isFolder() && !own->deleted &&
                                               own->name && own->size && own->version_id && own->content_hash)
        return own;
    auto readBack = item("file", *fileId);
    if (!readBack) return readBack;
    // Someone may have written the file between completion and read-back: the caller must
    // learn the version that holds these bytes, not the later one, or it would take those
    // bytes for the other writer's and never fetch them.
    const auto uploadedVersion = fileMember->find("version_id");
    if (uploadedVersion != fileMember->end() && readBack->version_id) {
        const auto versionId = jsonInteger(*uploadedVersion);
        if (versionId && *versionId != *readBack->version_id) {
            if (auto own = decodeSyncItem(*fileMember); own && own->id == *fileId && own->version_id == versionId) return own;
        }
    }
    return readBack;
}

}  // namespace wendra
