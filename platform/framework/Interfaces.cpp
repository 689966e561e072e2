// Out-of-line destructors, so the vtables and type information of the interfaces live in this
// library instead of every user.
#include "platform/framework/CustomActionProviding.h"
#include "platform/framework/Enumerator.h"
#include "platform/framework/ReplicatedExtension.h"
#include "platform/framework/ThumbnailProviding.h"

namespace fp {

EnumerationObserver::~EnumerationObserver() = default;
ChangeObserver::~ChangeObserver() = default;
Enumerator::~Enumerator() = default;
ReplicatedExtension::~ReplicatedExtension() = default;
CustomActionProviding::~CustomActionProviding() = default;
ThumbnailProviding::~ThumbnailProviding() = default;

}  // namespace fp
