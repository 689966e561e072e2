#include "core/CurlSession.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "core/TransferErrors.h"

namespace wendra {
namespace {

void globalInit() {
    static std::once_flag once;
    // One global set-up serves all sessions, and call_once makes sessions constructed at the same
    // moment wait until it is done.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The transport's failure as a platform error value.
PlatformError transportError(CURLcode code, const char* detail) {
    std::string text = curl_easy_strerror(code);
    // The detail is curl's error buffer, which callers zero first, so an empty one adds nothing
    // after the general text.
    if (detail && *detail) text += std::string(": ") + detail;
    return PlatformError{kTransportErrorDomain, static_cast<int64_t>(code), text};
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// A reply body held in memory, up to a limit.
struct MemorySink {
    // Not owned: points at the body of the response that perform is building.
    std::string* body = nullptr;
    int64_t limit = 0;
    bool exceeded = false;
};

size_t appendToString(char* data, size_t size, size_t count, void* target) {
    auto* sink = static_cast<MemorySink*>(target);
    const size_t total = size * count;
    // Checked before appending, so the body never grows past the limit: with a limit of 10 and 8
    // bytes held, 2 more fit, while 3 more make 11 and stop the transfer.
    if (static_cast<int64_t>(sink->body->size() + total) > sink->limit) {
        sink->exceeded = true;
        return 0;  // aborts the transfer
    }
    sink->body->append(data, total);
    return total;
}

// Asked by the transport while a transfer runs: passes on what arrived; a non-zero answer
// stops the transfer.
int watchTransfer(void* target, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    // curl also calls this while nothing arrives, which is how a cancellation gets through during
    // a silent wait. The count is the running total, not the size of the last piece.
    const auto* request = static_cast<const HTTPRequest*>(target);
    if (request->received && received > 0) request->received(static_cast<int64_t>(received));
    return request->cancelled && request->cancelled->load() ? 1 : 0;
}

// The failure of a finished transfer, with the reason this side stopped it when it did.
Error failure(CURLcode code, const char* detail, const HTTPRequest& request, bool tooLong, int64_t limit) {
    // A stop from this side reaches here as a general curl code, so the recorded reasons are
    // checked first. A set cancel flag also wins over a genuine transport error that happened at
    // about the same time.
    if (tooLong) return DriveAPIError::network(replyTooLongError(limit));
    if (request.cancelled && request.cancelled->load()) return DriveAPIError::network(cancelledError());
    return DriveAPIError::network(transportError(code, detail));
}

// Links the caller's source to curl's C callbacks, which cannot return an Error themselves.
struct StreamedBody {
    BodySource* source = nullptr;
    std::optional<Error> error;  // why the source stopped the transfer
};

size_t readFromSource(char* into, size_t size, size_t count, void* target) {
    auto* body = static_cast<StreamedBody*>(target);
    auto read = body->source->read(into, size * count);
    if (!read) {
        // Kept here because curl would report only that a callback aborted; perform and download
        // return this error instead.
        body->error = std::move(read).takeError();
        return CURL_READFUNC_ABORT;
    }
    // A count of 0 tells curl that the body has ended.
    return *read;
}

int rewindSource(void* target, curl_off_t offset, int origin) {
    auto* body = static_cast<StreamedBody*>(target);
    // curl asks for this when it must send the body again, for example after a reused connection
    // turned out to be dead. Only a return to the very start is supported.
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    auto rewound = body->source->rewind();
    if (!rewound) {
        body->error = std::move(rewound).takeError();
        return CURL_SEEKFUNC_FAIL;
    }
    return CURL_SEEKFUNC_OK;
}

// Pieces of a streamed body: large enough that reading, hashing and sending them costs few
// calls, small enough to stay out of the way in memory.
constexpr long kUploadBufferSize = 512 << 10;

// Downloads are written in pieces this large: fewer calls per byte than the default.
constexpr long kDownloadBufferSize = 512 << 10;

// State of one download, shared between download and the write callback. The pointers refer to the
// caller's request and to locals of download, so the sink must not outlive that call.
struct FileSink {
    int fd = -1;
    // The errno of a failed write, or 0; download turns it into a FileSystemError.
    int error = 0;
    std::optional<int64_t> limit;
    int64_t written = 0;
    bool exceeded = false;
    CURL* easy = nullptr;
    const HTTPRequest* request = nullptr;
    const std::filesystem::path* location = nullptr;
    std::optional<bool> successful;     // the reply's status is 2xx; known from the first piece
    std::optional<Error> watcherError;  // why request->bodyWritten stopped the transfer
};

// Decides once per download whether its body is the wanted content. The headers are complete
// before the first body piece, so the status can be read then. For a 2xx reply bodyLanding hears
// the file's path here, before any byte is written; the body of an error reply goes to the file
// without the watchers being told.
bool watchedBody(FileSink& sink) {
    if (!sink.successful) {
        long status = 0;
        curl_easy_getinfo(sink.easy, CURLINFO_RESPONSE_CODE, &status);
        sink.successful = status >= 200 && status <= 299;
        if (*sink.successful && sink.request->bodyLanding) sink.request->bodyLanding(*sink.location);
    }
    return *sink.successful;
}

size_t writeToFile(char* data, size_t size, size_t count, void* target) {
    auto* sink = static_cast<FileSink*>(target);
    size_t total = size * count;
    // Checked before writing, so a piece that would cross the limit is left out whole: with a
    // limit of 1000 and 900 written, a piece of 200 stops the transfer and the file stays at 900.
    if (sink->limit && sink->written + static_cast<int64_t>(total) > *sink->limit) {
        sink->exceeded = true;
        return 0;  // aborts the transfer
    }
    sink->written += static_cast<int64_t>(total);
    const bool watched = watchedBody(*sink);
    size_t done = 0;
    // write may take only part of the piece or be interrupted by a signal, so the loop goes on
    // from where it stopped until the piece is complete.
    while (done < total) {
        ssize_t n = ::write(sink->fd, data + done, total - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            sink->error = errno;
            return 0;  // aborts the transfer
        }
        done += static_cast<size_t>(n);
    }
    // Told only after the whole piece is in the file. Pieces come in order, so a watcher can hash
    // them as they pass.
    if (watched && sink->request->bodyWritten) {
        if (auto told = sink->request->bodyWritten(data, total); !told) {
            sink->watcherError = std::move(told).takeError();
            return 0;  // aborts the transfer
        }
    }
    return total;
}

}  // namespace

// Connections the session's shared cache keeps open for reuse, at the most.
constexpr long kKeptConnections = 32;

// Idle handles a session keeps for its next requests, at the most.
constexpr size_t kMaxIdleHandles = 16;

struct CurlSession::Shared {
    SessionConfiguration configuration;
    // Certificate authorities trusted instead of the system's bundle (the system's folder
    // still counts): SSL_CERT_FILE, as OpenSSL programs read it; empty when unset.
    std::string caFile;
    CURLSH* share = nullptr;
    // One mutex for each kind of data curl can share, indexed by curl_lock_data, so work on the
    // DNS cache does not block the connection cache.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex idleMutex;
    std::vector<Easy> idle;  // guarded by idleMutex: handles no request uses now

    // A handle of the pool (one exchange at a time uses it), or a new one.
    Easy take() {
        {
            // The lock covers only the look into the pool; a new handle is created outside it.
            std::lock_guard lock(idleMutex);
            if (!idle.empty()) {
                Easy easy = std::move(idle.back());
                idle.pop_back();
                return easy;
            }
        }
        return Easy(curl_easy_init());
    }
    // Back to the pool, its settings cleared (its connection stays in the shared cache).
    void give(Easy easy) {
        if (!easy) return;
        // The reset also drops the pointers to the finished request's headers, buffers and sinks,
        // which are about to go away.
        curl_easy_reset(easy.get());
        std::lock_guard lock(idleMutex);
        // With the pool full, the handle is cleaned up as the parameter goes out of scope.
        if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(easy));
    }
    // Gives the handle back when the exchange is over, on every path.
    struct GiveBack {
        Shared& shared;
        // A reference, so that it sees the handle prepare returned. An empty one is harmless,
        // since give ignores it.
        Easy& easy;
        ~GiveBack() { shared.give(std::move(easy)); }
    };

    // The access kind is ignored: shared and exclusive requests both take the mutex exclusively.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[data].unlock();
    }

    // A handle with the session's settings and the request's method, headers and body; the
    // caller keeps `headers`, `streamed` and the request alive until the transfer ends.
    Easy prepare(const HTTPRequest& request, List& headers, StreamedBody& streamed, char* errorBuffer) {
        Easy easy = take();
        if (!easy) return easy;
        CURL* c = easy.get();
        curl_easy_setopt(c, CURLOPT_SHARE, share);
        curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
        // Connections kept for reuse once their exchange is done: as many as exchanges can be
        // out at once (curl keeps 5), or every burst of parallel uploads on a far link opens
        // most of its connections anew, a round trip each.
        curl_easy_setopt(c, CURLOPT_MAXCONNECTS, kKeptConnections);
        // Idle time-out: the request fails when no byte moves for the request time-out.
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.timeout.count()));
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.timeout.count()));
        curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(configuration.resourceTimeout.count()));
        if (request.cancelled || request.received) {
            curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &watchTransfer);
            curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<HTTPRequest*>(&request));
        }

        curl_slist* list = nullptr;
        for (const auto& [name, value] : configuration.additionalHeaders) list = curl_slist_append(list, (name + ": " + value).c_str());
        bool hasContentType = false;
        bool hasAccept = false;
        for (const auto& [name, value] : request.headers) {
            if (strcasecmp(name.c_str(), "Content-Type") == 0) hasContentType = true;
            if (strcasecmp(name.c_str(), "Accept") == 0) hasAccept = true;
            list = curl_slist_append(list, (name + ": " + value).c_str());
        }
        // curl would otherwise add its own defaults.
        if (!hasContentType) list = curl_slist_append(list, "Content-Type:");
        if (!hasAccept) list = curl_slist_append(list, "Accept:");
        list = curl_slist_append(list, "Expect:");
        list = curl_slist_append(list, "Accept-Encoding:");
        headers.reset(list);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

        if (request.streamedBody) {
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.streamedBody->length()));
            curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
            streamed.source = request.streamedBody;
            curl_easy_setopt(c, CURLOPT_READFUNCTION, &readFromSource);
            curl_easy_setopt(c, CURLOPT_READDATA, &streamed);
            curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &rewindSource);
            curl_easy_setopt(c, CURLOPT_SEEKDATA, &streamed);
        } else if (request.method == "GET" && !request.body) {
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        } else {
            const std::string& body = request.body ? *request.body : emptyBody;
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        return easy;
    }

    // Static because curl keeps a pointer to its data after prepare returns.
    inline static const std::string emptyBody;
};

CurlSession::CurlSession(SessionConfiguration configuration) : shared_(std::make_unique<Shared>()) {
    globalInit();
    shared_->configuration = std::move(configuration);
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr) shared_->caFile = file;
    shared_->share = curl_share_init();
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CurlSession::~CurlSession() {
    // A reset handle stays attached to its share, and curl refuses to clean up a share still in
    // use. No exchange may be running at this point.
    shared_->idle.clear();  // no handle may use the share when it goes
    curl_share_cleanup(shared_->share);
}



Result<HTTPResponse> CurlSession::perform(const HTTPRequest& request) {
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    List headers;
    StreamedBody streamed;
    Easy easy = shared_->prepare(request, headers, streamed, errorBuffer);
    // Declared after the headers and the error buffer, so it is destroyed before them and the
    // handle is reset while they still exist.
    const Shared::GiveBack giveBack{*shared_, easy};
    if (!easy) return DriveAPIError::network(transportError(CURLE_FAILED_INIT, nullptr));
    HTTPResponse response;
    MemorySink sink{&response.body, shared_->configuration.maxReplyBytes};
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &appendToString);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
    CURLcode code = curl_easy_perform(easy.get());
    // The source's own error says more than curl's abort code, so it comes first.
    if (code != CURLE_OK && streamed.error) return std::move(*streamed.error);
    if (code != CURLE_OK) return failure(code, errorBuffer, request, sink.exceeded, sink.limit);
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    response.isHTTP = status != 0;
    return response;
}

Result<DownloadResponse> CurlSession::download(const HTTPRequest& request, const std::filesystem::path& directory) {
    std::string pattern = (directory / ".download-XXXXXX").string();
    FileSink sink;
    sink.limit = request.maxBodyBytes;
    // mkostemp fills in the X's inside pattern itself, so the path is taken from it only
    // afterwards. The file is created new, and programs started meanwhile do not inherit it.
    sink.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (sink.fd < 0) return fileSystemError("create a download file in", directory.string());
    std::filesystem::path location = pattern;
    sink.request = &request;
    sink.location = &location;

    char errorBuffer[CURL_ERROR_SIZE] = {0};
    List headers;
    StreamedBody streamed;
    Easy easy = shared_->prepare(request, headers, streamed, errorBuffer);
    const Shared::GiveBack giveBack{*shared_, easy};
    // Stands if no handle could be made, so that case takes the same clean-up path as a failed
    // transfer.
    CURLcode code = CURLE_FAILED_INIT;
    if (easy) {
        sink.easy = easy.get();
        curl_easy_setopt(easy.get(), CURLOPT_BUFFERSIZE, kDownloadBufferSize);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &writeToFile);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
        code = curl_easy_perform(easy.get());
    }
    // Some write errors show only at close, so its result counts as well. errno is saved at once
    // because unlink could change it.
    int closeError = ::close(sink.fd) == 0 ? 0 : errno;
    if (code != CURLE_OK || closeError != 0) {
        ::unlink(location.c_str());
        // Disk errors come first: curl would report them merely as a failed write.
        if (sink.error != 0 || closeError != 0) {
            return FileSystemError{sink.error != 0 ? sink.error : closeError, "write", location.string()};
        }
        if (streamed.error) return std::move(*streamed.error);
        if (sink.watcherError) return std::move(*sink.watcherError);
        return failure(code, errorBuffer, request, sink.exceeded, sink.limit.value_or(0));
    }
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    // Any completed reply gets here, a 404 included, and its file then belongs to the caller, who
    // must move or remove it.
    return DownloadResponse{status != 0, status, location};
}

}  // namespace wendra
