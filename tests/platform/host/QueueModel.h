// A reference model of the replica and the change queue: sequences of steps (what a user does
// in the mount, what someone else does on the provider's side, change pages and listings
// arriving, the provider answering, failing or naming another item, time passing, the host
// restarting) are played against the real Replica and ChangeQueue, with a scripted provider
// that holds every change until a step answers it, and a clock only the steps move. After
// every step, once the queue has come to rest, the invariants the host promises are checked
// against the model: no item is its own ancestor; what is out at once is unrelated; a
// deletion never overtakes a move queued before it; a file open for writing is never
// replaced; and every edit, from either side, that nobody destroyed knowingly is on the
// provider, shown locally, or kept as a copy the user can see. A run ends by letting
// everything go out and comparing both trees.
//
// Steps are small integers read against the state they meet (the n-th file, the n-th call
// out), so that a sequence with steps removed still means something: that is what shrinking
// a failure to a short sequence relies on. Not thread-safe: one run at a time per object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fp::host::model {

enum class Op {
    create,       // a: folder, b: name. O_CREAT|O_TRUNC, one write, close (an overwrite when the name is taken)
    mkdir,        // a: folder, b: name
    open,         // a: file. Opened for writing and left open
    write,        // a: file. Appends through its open writer, or opens, appends and closes
    close,        // a: open writer
    read,         // a: file. Opened for reading: what the user sees of it
    saveOver,     // a: file. A new file written beside it and renamed over it, as editors save
    rename,       // a: item, b: name (replaces a file of that name)
    move,         // a: item, b: folder
    remove,       // a: item (a folder only when empty)
    otherEdit,    // a: file on the provider. Someone else appends to it
    otherRename,  // a: item on the provider, b: name
    otherMove,    // a: item on the provider, b: folder
    otherDelete,  // a: item on the provider (with everything below it)
    page,         // a change page from the provider, when no change is out (the two take turns)
    list,         // a: folder. A listing arrives
    answer,       // a: call out, b: Answer
    time,         // the clock moves past every backoff and quiet period
    restart,      // a: which calls out the provider had done (bit n: the n-th) when the host stopped
};

// How the provider answers a call.
enum class Answer {
    ok,       // as the provider's own rules say (a conflict, a taken name, an item gone)
    away,     // unreachable: nothing done
    refused,  // no permission (513): nothing done
    taken,    // the name is taken (-1001): nothing done
    gone,     // no such item (-1005): nothing done
    other,    // a creation done, but answered with the identifier of another file (others: ok)
};

struct Step {
    Op op = Op::page;
    int a = 0;
    int b = 0;
};

// One step a line ("create 0 1"), or ';'-separated.
std::string format(const std::vector<Step>& steps);
std::vector<Step> parse(const std::string& text);

std::vector<Step> generate(uint64_t seed, size_t count);

struct Failure {
    size_t step = 0;  // the step after which a check failed (steps.size(): the final one)
    std::string what;
};

struct Options {
    size_t maxInFlight = 4;  // the queue's changes out at once
    std::string* trace = nullptr;  // when set, one line per step and what the model saw
};

std::optional<Failure> run(const std::vector<Step>& steps, const Options& options = {});

// The shortest sequence found that still fails (removing chunks, then single steps, then
// lowering arguments), and its failure.
std::vector<Step> shrink(std::vector<Step> steps, const Options& options, Failure& failure);

}  // namespace fp::host::model
