// A minimal provider for the loader tests: the root item carries the domain's display name,
// everything else is unknown. Counts live extensions so tests can see the plug-in's deleter run.
#include <atomic>

#include "platform/framework/CustomActionProviding.h"
#include "platform/framework/ItemTemplate.h"
#include "platform/framework/Plugin.h"

namespace {

// Each loaded copy of the library has its own counter. It is atomic, so extensions may come and go
// on different threads.
std::atomic<int> liveExtensions{0};

// One object serves as both the extension and its custom actions. Its methods call the completion
// before they return, which lets the tests check results right after a call without waiting.
class TestExtension final : public fp::ReplicatedExtension, public fp::CustomActionProviding {
public:
    explicit TestExtension(fp::Domain domain) : domain_(std::move(domain)) {
        // Throws before the increment. A destructor does not run for an object whose constructor
        // threw, so counting first would leave the counter one too high.
        if (domain_.identifier == "decline") throw std::runtime_error("declined");
        ++liveExtensions;
    }
    ~TestExtension() override { --liveExtensions; }

    void invalidate() override {}

    std::shared_ptr<fp::Progress> itemForIdentifier(const fp::ItemIdentifier& identifier,
                                                    ItemCompletion completion) override {
        // Made up front so that the root and the unknown item both end in the same finished
        // progress.
        auto progress = fp::Progress::make(1);
        if (identifier == fp::kRootContainerItemIdentifier) {
            // The item echoes the requested identifier and shows the domain's display name, so a
            // test can see that the domain given to the loader reached the plug-in.
            completion(fp::ItemTemplate::make({.itemIdentifier = identifier,
                                               .filename = domain_.displayName,
                                               .contentType = fp::UTType::folder(),
                                               .capabilities = fp::ItemCapabilities::reading}),
                       std::nullopt);
        } else {
            completion(nullptr, fp::noSuchItemError());
        }
        progress->setCompletedUnitCount(1);
        return progress;
    }

    std::shared_ptr<fp::Enumerator> enumeratorForContainerItemIdentifier(const fp::ItemIdentifier&) override {
        return nullptr;
    }

    std::shared_ptr<fp::Progress> fetchContents(const fp::ItemIdentifier&, std::optional<fp::ItemVersion>,
                                                FetchContentsCompletion completion) override {
        completion(std::nullopt, nullptr, fp::noSuchItemError());
        return fp::Progress::make(1);
    }

    std::shared_ptr<fp::Progress> createItem(fp::ItemPtr, fp::ItemFields, std::optional<std::filesystem::path>,
                                             fp::CreateItemOptions, ItemChangeCompletion completion) override {
        // Refuses without looking at the item: no item, no fields left over, and a permission
        // error without a text.
        completion(nullptr, {}, false, fp::fileWriteNoPermissionError());
        return fp::Progress::make(1);
    }

    std::shared_ptr<fp::Progress> modifyItem(fp::ItemPtr, fp::ItemVersion, fp::ItemFields,
                                             std::optional<std::filesystem::path>, fp::ModifyItemOptions,
                                             ItemChangeCompletion completion) override {
        completion(nullptr, {}, false, fp::fileWriteNoPermissionError());
        return fp::Progress::make(1);
    }

    std::shared_ptr<fp::Progress> deleteItem(const fp::ItemIdentifier&, fp::ItemVersion, fp::DeleteItemOptions,
                                             ErrorCompletion completion) override {
        // An error passed here arrives at the caller as a failed Expected<void>.
        completion(fp::deletionRejectedError());
        return fp::Progress::make(1);
    }

    // The pointer refers to this same object, so it is valid only as long as the extension and
    // must not be deleted by the caller.
    fp::CustomActionProviding* customActions() override { return this; }

    std::shared_ptr<fp::Progress> performAction(const fp::ActionIdentifier& action,
                                                std::vector<fp::ItemIdentifier> items,
                                                std::function<void(fp::Expected<void>)> completion) override {
        // Sends the arguments back inside the error, the item count as code and the action as
        // text: "open" with two items gives ("test", 2, "open"). A test can thus see that both
        // crossed the library boundary.
        completion(fp::makeError("test", int64_t(items.size()), action));
        return fp::Progress::make(1);
    }

private:
    fp::Domain domain_;
};

}  // namespace

// C linkage keeps the name unmangled for dlsym, and default visibility exports it even in a build
// that hides symbols.
extern "C" __attribute__((visibility("default"))) int fp_test_live_extensions(void) { return liveExtensions; }

#if defined(TEST_PLUGIN_GOOD)
// The macro set for the build decides what the library exports. With neither macro defined, this
// file provides no fp_plugin entry point, which is a load failure of its own kind.
FP_EXPORT_EXTENSION(TestExtension)
#elif defined(TEST_PLUGIN_MISMATCH)
extern "C" __attribute__((visibility("default"))) const fp_plugin_interface* fp_plugin(void) {
    // Static because the caller gets a pointer that must stay valid after the return. Only the
    // contract version is wrong, one above the host's, while the C++ ABI setting is this build's
    // own, so the version is what the loader has to object to.
    static const fp_plugin_interface plugin = {
        FP_PLUGIN_ABI_VERSION + 1, _GLIBCXX_USE_CXX11_ABI,
        [](const fp_domain_desc*) -> fp::ReplicatedExtension* { return nullptr; },
        [](fp::ReplicatedExtension* extension) { delete extension; },
    };
    return &plugin;
}
#endif
