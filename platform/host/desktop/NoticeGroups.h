// NoticeGroups: the grouping of notices into desktop notifications. Notices of one kind that
// follow each other within a quiet period make one notification, which names the file when
// there was one ("Report.pdf could not be uploaded") and counts them otherwise ("12 files
// could not be uploaded"); a steady trickle is still reported once the longest wait has
// passed since its first notice. Memory is bounded: one open group per kind, whatever the
// burst. Times are given by the caller (the host clock), so that tests need no waiting.
// Not thread-safe: the DesktopNotifier guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/base/HostClock.h"
#include "platform/host/queue/Notices.h"

namespace fp::host {

// One desktop notification, in plain text.
struct Notification {
    std::string summary;
    std::string body;
    // An action the notification offers (empty: none): its key, told back when it is chosen,
    // and the label the desktop shows on its button.
    std::string action = {};
    std::string actionLabel = {};
    bool operator==(const Notification&) const = default;
};

// The key of the sign-in notification's action.
inline constexpr const char* kSignInAction = "sign-in";

struct GroupingOptions {
    std::chrono::milliseconds quiet{2000};     // a group closes once no notice of its kind came for this long
    std::chrono::milliseconds longest{10000};  // ...or this long after its first notice
};

class NoticeGroups {
public:
    explicit NoticeGroups(GroupingOptions options = {}) : options_(options) {}

    void add(Notice notice, HostClock::SteadyTime now);
    // When the next group closes; absent when none is open.
    std::optional<HostClock::SteadyTime> nextDue() const;
    // The notifications of the groups closed by `now`, in the order of their kinds.
    std::vector<Notification> takeDue(HostClock::SteadyTime now);
    // Every open group's notification, closed or not.
    std::vector<Notification> takeAll();

    // The text of `count` notices of `first`'s kind.
    static Notification textOf(const Notice& first, int64_t count);

private:
    struct Group {
        Notice first;
        int64_t count = 0;
        HostClock::SteadyTime opened{};
        HostClock::SteadyTime last{};
    };
    HostClock::SteadyTime dueOf(const Group& group) const;

    const GroupingOptions options_;
    std::map<NoticeKind, Group> open_;
};

}  // namespace fp::host
