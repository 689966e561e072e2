#include "platform/host/queue/rules/ChangeOrder.h"

namespace fp::host {

std::optional<ChangeOrder> ChangeOrder::beside(const std::vector<std::optional<ChangeOut>>& out) {
    ChangeOrder order;
    order.anyOut_ = !out.empty();
    for (const auto& sent : out) {
        // Saved over or taken over while out: another item now carries its provider item, and
        // what that one sends must be based on this answer. Nothing starts until it lands.
        if (!sent) return std::nullopt;
        if (sent->parked) continue;
        const OrderedChange& c = sent->change;
        if (c.folderDeletion) return std::nullopt;  // it goes alone
        // What is out is what was sent: a rename removed here meanwhile is a rename still.
        const bool named = sent->renaming || c.named();
        order.deletionOut_ = order.deletionOut_ || (c.deleted && !sent->renaming);
        order.renameOut_ = order.renameOut_ || (named && !c.created);
        order.namingOut_ = order.namingOut_ || named;
    }
    return order;
}

ChangeOrder::Verdict ChangeOrder::consider(const QueuedChange& queued) {
    const OrderedChange& c = queued.change;
    if (queued.out) return Verdict::pass;
    if (queued.waiting || queued.writing) {
        moveWaiting_ = moveWaiting_ || c.move;
        // Not for a file still open: it waits for the writer, however long that takes.
        deletionWaiting_ = deletionWaiting_ || (c.deleted && !queued.writing);
        return Verdict::pass;
    }
    if (c.deleted) {
        if (namingOut_) {
            deletionWaiting_ = true;
            return Verdict::pass;
        }
        if (moveWaiting_) return Verdict::pass;
        // Nothing queued after a folder's deletion overtakes it while it waits to go alone.
        if (c.folderDeletion && anyOut_) return Verdict::stop;
        return Verdict::go;
    }
    if (c.named() && (deletionWaiting_ || deletionOut_ || renameOut_)) {
        moveWaiting_ = moveWaiting_ || c.move;
        return Verdict::pass;
    }
    return Verdict::askPlace;
}

ChangeOrder::Verdict ChangeOrder::placed(const QueuedChange& queued, ItemPlace place) {
    switch (place) {
    case ItemPlace::ready: return Verdict::go;
    case ItemPlace::gone: return Verdict::pass;
    case ItemPlace::folderFirst: moveWaiting_ = moveWaiting_ || queued.change.move; return Verdict::pass;
    case ItemPlace::stuck: return Verdict::pass;
    }
    return Verdict::pass;
}

}  // namespace fp::host
