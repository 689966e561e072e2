/*
 * Keeps a per-thread chain of scopes linked through outer_: construction pushes and destruction
 * pops, so scopes must end in reverse order of creation.
 */
#include "core/OperationScope.h"

namespace wendra {

namespace {
thread_local OperationScope* innermost = nullptr;
}  // namespace

OperationScope::OperationScope(std::shared_ptr<const std::atomic<bool>> cancelled)
    : cancelled_(std::move(cancelled)), outer_(innermost) {
    innermost = this;
}

OperationScope::~OperationScope() { innermost = outer_; }

OperationScope* OperationScope::current() { return innermost; }

}  // namespace wendra
