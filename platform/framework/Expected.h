// Expected<T>: a value or the fp::Error that prevented it, for the few synchronous calls of
// this contract that can fail (loading a plug-in). Expected<void>: success or that error, for
// writes whose failure must be seen. The neutral common::Result over the contract's error.
// Plain value types, not thread-safe by themselves.
#pragma once

#include "common/Result.h"
#include "platform/framework/Error.h"

namespace fp {

template <class T>
using Expected = common::Result<T, Error>;

}  // namespace fp
