// UTType: an item's content type, identified by its MIME type name. Folders are
// "inode/directory"; anything without a more specific type is plain data. Plain value;
// the conformance helpers consult the process-wide UTTypeRegistry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fp {

class UTType {
public:
    explicit UTType(std::string identifier) : identifier_(std::move(identifier)) {}

    static UTType folder() { return UTType("inode/directory"); }
    static UTType data() { return UTType("application/octet-stream"); }

    // The shared registry's type for a file-name extension (without the dot) that conforms to
    // `conformingTo`, or none when the extension is not registered.
    static std::optional<UTType> fromFilenameExtension(std::string_view extension,
                                                       const UTType& conformingTo = data());

    const std::string& identifier() const { return identifier_; }
    // True when this type is `other` or a subtype of it, per the shared registry.
    bool conforms(const UTType& other) const;

    friend bool operator==(const UTType&, const UTType&) = default;

private:
    std::string identifier_;
};

}  // namespace fp
