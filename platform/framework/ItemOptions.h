// Options the host passes with create, modify and delete calls. Plain values.
#pragma once

#include "platform/framework/OptionSet.h"

namespace fp {

class CreateItemOptions : public OptionSet<CreateItemOptions> {
public:
    using OptionSet::OptionSet;
    // The item may already exist remotely (e.g. re-imported after a reset).
    static const CreateItemOptions mayAlreadyExist;
    // The item is re-created because its remote deletion conflicted with a local edit.
    static const CreateItemOptions deletionConflicted;
};
inline constexpr CreateItemOptions CreateItemOptions::mayAlreadyExist{1};
inline constexpr CreateItemOptions CreateItemOptions::deletionConflicted{2};

class ModifyItemOptions : public OptionSet<ModifyItemOptions> {
public:
    using OptionSet::OptionSet;
    static const ModifyItemOptions mayAlreadyExist;
};
inline constexpr ModifyItemOptions ModifyItemOptions::mayAlreadyExist{1};

class DeleteItemOptions : public OptionSet<DeleteItemOptions> {
public:
    using OptionSet::OptionSet;
    // A folder is deleted with everything in it.
    static const DeleteItemOptions recursive;
};
inline constexpr DeleteItemOptions DeleteItemOptions::recursive{1};

}  // namespace fp
