// PluginLoader: loads a provider plug-in (see Plugin.h) and creates extensions from it.
// Move-only owner of the library handle; each ExtensionPtr shares that handle, so the library
// stays loaded while any extension it created is alive. createExtension is safe from any thread.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/framework/Domain.h"
#include "platform/framework/Expected.h"
#include "platform/framework/Plugin.h"
#include "platform/framework/ReplicatedExtension.h"

namespace fp {

class ExtensionDeleter {
public:
    ExtensionDeleter() = default;
    ExtensionDeleter(std::shared_ptr<void> library, void (*destroy)(ReplicatedExtension*))
        : library_(std::move(library)), destroy_(destroy) {}
    void operator()(ReplicatedExtension* extension) const;

private:
    std::shared_ptr<void> library_;
    void (*destroy_)(ReplicatedExtension*) = nullptr;
};

using ExtensionPtr = std::unique_ptr<ReplicatedExtension, ExtensionDeleter>;

class PluginLoader {
public:
    // Errors are kCocoaErrorDomain: executableLoad with the loader's text when the library
    // cannot be opened, executableLink when it lacks the entry point, executableRuntimeMismatch
    // when it was built against another contract version.
    static Expected<PluginLoader> load(const std::filesystem::path& path);

    PluginLoader(PluginLoader&&) noexcept = default;
    PluginLoader& operator=(PluginLoader&&) noexcept = default;
    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // A new extension for `domain`; executableLoad when the plug-in declines to create one.
    Expected<ExtensionPtr> createExtension(const Domain& domain) const;

private:
    PluginLoader(std::filesystem::path path, std::shared_ptr<void> library, const fp_plugin_interface* plugin)
        : path_(std::move(path)), library_(std::move(library)), plugin_(plugin) {}

    std::filesystem::path path_;
    std::shared_ptr<void> library_;
    const fp_plugin_interface* plugin_ = nullptr;
};

}  // namespace fp
