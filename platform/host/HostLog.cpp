/*
 * Formats the complete line before taking the process-wide mutex, which then covers just the write
 * and flush.
 */
#include "host/HostLog.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "host/LogText.h"

namespace fp::host {

void hostLog(std::string_view domain, std::string_view message) {
    static std::mutex mutex;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string line = std::string(stamp) + " fileproviderd";
    // An empty domain leaves out the brackets, giving "fileproviderd: " directly.
    if (!domain.empty()) line += "[" + logLineText(domain) + "]";
    line += ": ";
    line += logLineText(message);
    line += '\n';
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace fp::host
