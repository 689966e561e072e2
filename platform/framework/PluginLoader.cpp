/*
 * Opens a plug-in library, checks that its interface table fits this host, and hands out
 * extensions whose lifetime is tied to the library handle. load goes through dlopen, dlsym and the
 * entry function in turn, and each failure becomes an Expected error. The handle sits in a
 * shared_ptr that is copied into the deleter of each extension, so an extension may outlive the
 * loader that made it.
 */
#include "platform/framework/PluginLoader.h"

#include <dlfcn.h>

namespace fp {
namespace {

// dlerror clears its state as it reports, so it is read once and kept; null means nothing is
// pending and must not reach std::string.
std::string lastLoaderError() {
    const char* text = dlerror();
    return text ? text : "unknown dynamic loader error";
}

}  // namespace

// Destruction goes back through the plug-in's own function, so the side that created the object
// also frees it. A default-constructed deleter has no function and does nothing.
void ExtensionDeleter::operator()(ReplicatedExtension* extension) const {
    if (extension && destroy_) destroy_(extension);
}

Expected<PluginLoader> PluginLoader::load(const std::filesystem::path& path) {
    // RTLD_NODELETE keeps the code mapped even after the last handle closes: items,
    // enumerators, completions and pool threads made by the plug-in may outlive every
    // extension, and unmapping code they still run or point into would crash the host.
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        return cocoaError(CocoaErrorCode::executableLoad,
                          "Could not load the plug-in " + path.string() + ": " + lastLoaderError());
    }
    // From here on every early return closes the handle through this owner.
    std::shared_ptr<void> library(handle, [](void* h) { dlclose(h); });

    // Drops any stale error, so that the text read after a failed lookup belongs to dlsym.
    dlerror();
    void* symbol = dlsym(handle, FP_PLUGIN_ENTRY_SYMBOL);
    if (!symbol) {
        return cocoaError(CocoaErrorCode::executableLink, "The plug-in " + path.string() + " has no entry point " +
                                                              FP_PLUGIN_ENTRY_SYMBOL + ": " + lastLoaderError());
    }
    auto entry = reinterpret_cast<fp_plugin_entry_fn>(symbol);
    const fp_plugin_interface* plugin = entry();
    // Null is tested first, then the version, and only then the function pointers, since the
    // table's layout means nothing under another version. The string ABI must match too because
    // C++ library types cross the boundary.
    if (!plugin || plugin->abi_version != FP_PLUGIN_ABI_VERSION || plugin->cxx11_abi != _GLIBCXX_USE_CXX11_ABI ||
        !plugin->create_extension || !plugin->destroy_extension) {
        std::string found = plugin ? std::to_string(plugin->abi_version) : "none";
        return cocoaError(CocoaErrorCode::executableRuntimeMismatch,
                          "The plug-in " + path.string() + " was built for contract version " + found +
                              ", this host needs " + std::to_string(FP_PLUGIN_ABI_VERSION));
    }
    return PluginLoader(path, std::move(library), plugin);
}

Expected<ExtensionPtr> PluginLoader::createExtension(const Domain& domain) const {
    // desc only borrows the domain's strings, which stay valid for the length of this call.
    fp_domain_desc desc{domain.identifier.c_str(), domain.displayName.c_str()};
    ReplicatedExtension* extension = plugin_->create_extension(&desc);
    if (!extension) {
        return cocoaError(CocoaErrorCode::executableLoad, "The plug-in " + path_.string() +
                                                              " could not create an extension for domain " +
                                                              domain.identifier);
    }
    return ExtensionPtr(extension, ExtensionDeleter(library_, plugin_->destroy_extension));
}

}  // namespace fp
