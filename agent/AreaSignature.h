// The area signature: one text naming the drive root and the set of top-level areas, so the
// watcher notices when either changes. Pure function.
#pragma once

#include <string>

#include "core/WireModel.h"

namespace wendra {

// "drive:<id>" of the first drive root, or "areas", then every root folder id sorted as text,
// all joined with ",".
std::string areaSignature(const RootsResponse& roots);

}  // namespace wendra
