// Out-of-line destructors, so the vtables and type information of the interfaces live in this
// library instead of every user.
#include "framework/CustomActionProviding.h"
#include "framework/Enumerator.h"
#include "framework/ReplicatedExtension.h"
#include "framework/ThumbnailProviding.h"

namespace fp {

EnumerationObserver::~EnumerationObserver() = default;
ChangeObserver::~ChangeObserver() = default;
Enumerator::~Enumerator() = default;
ReplicatedExtension::~ReplicatedExtension() = default;
CustomActionProviding::~CustomActionProviding() = default;
ThumbnailProviding::~ThumbnailProviding() = default;

}  // namespace fp
