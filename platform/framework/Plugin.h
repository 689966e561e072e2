// The plug-in boundary: a provider library exports one C entry point, fp_plugin(), that creates
// and destroys its extension. C++ objects cross it, so host and plug-in share compiler and C++
// library; the entry point states its contract version so a mismatch is refused, not run.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "platform/framework/Domain.h"
#include "platform/framework/ReplicatedExtension.h"

extern "C" {

// Bumped whenever a header of this contract changes in a way that alters the binary interface.
#define FP_PLUGIN_ABI_VERSION 3u

struct fp_domain_desc {
    const char* identifier;
    const char* display_name;
};

struct fp_plugin_interface {
    uint32_t abi_version;  // FP_PLUGIN_ABI_VERSION the plug-in was built with
    uint32_t cxx11_abi;    // _GLIBCXX_USE_CXX11_ABI the plug-in was built with
    // A new extension for the domain, or null when it cannot be created. Never throws.
    fp::ReplicatedExtension* (*create_extension)(const fp_domain_desc* domain);
    void (*destroy_extension)(fp::ReplicatedExtension* extension);
};

// The one symbol a plug-in exports.
#define FP_PLUGIN_ENTRY_SYMBOL "fp_plugin"
typedef const fp_plugin_interface* (*fp_plugin_entry_fn)(void);

}  // extern "C"

// Defines fp_plugin() for an extension class constructible from an fp::Domain. Place it in
// exactly one source file of the plug-in.
#define FP_EXPORT_EXTENSION(ExtensionClass)                                                         \
    extern "C" __attribute__((visibility("default"))) const fp_plugin_interface* fp_plugin(void) {  \
        static const fp_plugin_interface plugin = {                                                \
            FP_PLUGIN_ABI_VERSION,                                                                 \
            _GLIBCXX_USE_CXX11_ABI,                                                                \
            [](const fp_domain_desc* desc) -> fp::ReplicatedExtension* {                           \
                if (!desc || !desc->identifier) return nullptr;                                    \
                try {                                                                              \
                    return new ExtensionClass(fp::Domain{                                          \
                        desc->identifier, desc->display_name ? desc->display_name : ""});          \
                } catch (...) {                                                                    \
                    return nullptr;                                                                \
                }                                                                                  \
            },                                                                                     \
            [](fp::ReplicatedExtension* extension) { delete extension; },                          \
        };                                                                                         \
        return &plugin;                                                                            \
    }
