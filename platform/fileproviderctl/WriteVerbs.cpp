// Verbs that change the drive through a provider plug-in as the host does: create, modify,
// delete. Each loads the plug-in (--provider PATH, else the one registered for --domain ID, by
// default the only registered domain), makes one call, waits for its callback and prints one
// JSON line.
#include <chrono>
#include <filesystem>
#include <optional>

#include "platform/fileproviderctl/ProviderSession.h"
#include "platform/fileproviderctl/Verb.h"
#include "platform/framework/ItemTemplate.h"

namespace fpctl {

namespace {

using nlohmann::json;

// The outcome of a create or modify callback, held in one shape so both verbs can share into().
struct Changed {
    fp::ItemPtr item;
    bool fetchContent = false;
    std::optional<fp::Error> error;
};

// The returned callback keeps a reference to `waiter`, which must therefore outlive the call. Both
// users meet this by calling take() in the same scope before leaving it.
fp::ReplicatedExtension::ItemChangeCompletion into(Answer<Changed>& waiter) {
    return [&waiter](fp::ItemPtr item, fp::ItemFields, bool fetch, std::optional<fp::Error> error) {
        waiter.set({std::move(item), fetch, std::move(error)});
    };
}

// The file --contents names, resolved against the working directory.
std::optional<std::filesystem::path> contentsOf(const Options& o) {
    if (!o.contents) return std::nullopt;
    // This does not check that the file exists; a wrong path is passed on and left for the
    // provider to report.
    return std::filesystem::absolute(*o.contents);
}

int createVerb(const Options& o) {
    // Equal values mean both or neither of --folder and --contents were given, so exactly one is
    // required. Neither gives false == false and both give true == true, and each is refused.
    if (o.positional.size() != 2 || o.folder == o.contents.has_value()) return reportUsage("create");
    auto provider = loadProvider(o.provider, o.domain);
    if (!provider) return reportError(provider.error());

    fp::ItemProperties properties;
    properties.parentItemIdentifier = identifierFor(o.positional[0]);
    properties.filename = o.positional[1];
    // An explicit --type wins, even together with --folder. With --contents and no --type, the
    // content type keeps its default.
    if (o.type) properties.contentType = fp::UTType(*o.type);
    else if (o.folder) properties.contentType = fp::UTType::folder();
    // The contents bit is set only when a file is given, so creating a folder announces just its
    // name and parent.
    const auto fields = fp::ItemFields::filename | fp::ItemFields::parentItemIdentifier |
                        (o.contents ? fp::ItemFields::contents : fp::ItemFields());

    Answer<Changed> waiter;
    provider->extension->createItem(fp::ItemTemplate::make(std::move(properties)), fields, contentsOf(o), {},
                                    into(waiter));
    auto created = waiter.take();
    if (created.error) return reportError(*created.error);
    // Success without an item is treated as an error here, because the created item is what the
    // verb prints.
    if (!created.item) return reportError(fp::noSuchItemError());
    printJSON({{"item", itemJSON(*created.item)}});
    return kExitOK;
}

int modifyVerb(const Options& o) {
    if (o.positional.size() != 1) return reportUsage("modify");
    auto provider = loadProvider(o.provider, o.domain);
    if (!provider) return reportError(provider.error());
    const std::string identifier = identifierFor(o.positional[0]);

    // The item as the provider reports it now, with the given fields changed, as the host
    // would hold it; an item the provider cannot find still goes through under its identifier.
    Answer<std::pair<fp::ItemPtr, std::optional<fp::Error>>> lookup;
    provider->extension->itemForIdentifier(identifier, [&](fp::ItemPtr item, std::optional<fp::Error> error) {
        lookup.set({std::move(item), std::move(error)});
    });
    auto [current, lookupError] = lookup.take();
    fp::ItemProperties properties;
    if (current) {
        // Starting from the current properties keeps the values the command line does not mention,
        // so the template describes the whole item and not just the changes.
        properties = fp::ItemProperties::of(*current);
    } else {
        properties.itemIdentifier = identifier;
        // Uses the word as typed, not the translated identifier: for "root" the identifier becomes
        // the reserved one while the filename stays "root".
        properties.filename = o.positional[0];
    }
    // Starts empty and gains one bit per option given, so the provider can tell changed fields
    // from those merely carried along. With no such option the call is still made, with an empty
    // set.
    fp::ItemFields fields;
    if (o.name) {
        properties.filename = *o.name;
        fields |= fp::ItemFields::filename;
    }
    if (o.parent) {
        // Translated like every identifier word, so --parent root moves the item to the top of the
        // drive.
        properties.parentItemIdentifier = identifierFor(*o.parent);
        fields |= fp::ItemFields::parentItemIdentifier;
    }
    const auto contents = contentsOf(o);
    if (contents) fields |= fp::ItemFields::contents;
    // --base-version fills only the first part of the version; the second stays empty, and without
    // the option both are empty.
    fp::ItemVersion base{o.baseVersion.value_or(""), ""};

    Answer<Changed> waiter;
    provider->extension->modifyItem(fp::ItemTemplate::make(std::move(properties)), base, fields, contents, {},
                                    into(waiter));
    auto modified = waiter.take();
    if (modified.error) return reportError(*modified.error);
    // Unlike create, a modification may succeed without returning an item, which prints as null.
    // fetchContent passes on the provider's flag without acting on it.
    printJSON({{"item", modified.item ? itemJSON(*modified.item) : json(nullptr)}, {"fetchContent", modified.fetchContent}});
    return kExitOK;
}

int deleteVerb(const Options& o) {
    if (o.positional.size() != 1) return reportUsage("delete");
    auto provider = loadProvider(o.provider, o.domain);
    if (!provider) return reportError(provider.error());
    Answer<fp::Expected<void>> waiter;
    // Capturing `waiter` by reference is sound because take() below does not return before the
    // callback has set it.
    provider->extension->deleteItem(identifierFor(o.positional[0]), fp::ItemVersion{o.baseVersion.value_or(""), ""}, {},
                                    [&](fp::Expected<void> deleted) { waiter.set(std::move(deleted)); });
    if (auto deleted = waiter.take(); !deleted) return reportError(deleted.error());
    // There is no item left to show, so success prints {} and still produces one JSON line.
    printJSON(json::object());
    return kExitOK;
}

// The list lets the parser accept --folder and --contents together; the rule that exactly one is
// given is kept in createVerb.
const VerbRegistration createRegistration(
    {"create", std::string("PARENT NAME (--folder | --contents FILE) [--type MIME] ") + kProviderUsage,
     providerOptionsAnd({Option::folder, Option::contents, Option::type}), createVerb});
const VerbRegistration modifyRegistration(
    {"modify", std::string("ID [--name NAME] [--parent PARENT] [--contents FILE] [--base-version V] ") + kProviderUsage,
     providerOptionsAnd({Option::name, Option::parent, Option::contents, Option::baseVersion}), modifyVerb});
const VerbRegistration deleteRegistration({"delete", std::string("ID [--base-version V] ") + kProviderUsage,
                                           providerOptionsAnd({Option::baseVersion}), deleteVerb});

}  // namespace

}  // namespace fpctl
