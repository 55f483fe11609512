// SPDX-License-Identifier: Apache-2.0
#include <TvrnMxFoundation/MxProgress.h>
#include <TvrnMxFoundation/MxSharedObject.h>

#include "MxProgressPrivate.h"

namespace Tavrin::Meridane::Foundation {

namespace {

// The first owner of `object`. Its deleter is armed only once the control
// block exists: if allocating that throws, std::shared_ptr calls the
// deleter, and the object must survive, since its caller still holds it.
// The destructor is virtual, so deleting through this base destroys and
// frees the whole object.
std::shared_ptr<MxSharedObjectInternal> makeOwner(MxSharedObjectInternal* object) {
    struct AdoptionDeleter {
        bool armed = false;
        void operator()(MxSharedObjectInternal* adopted) const {
            if (armed) {
                delete adopted;
            }
        }
    };
    std::shared_ptr<MxSharedObjectInternal> owner(object, AdoptionDeleter{});
    std::get_deleter<AdoptionDeleter>(owner)->armed = true;
    return owner;
}

}  // namespace

// Out of line so that the virtual table and type information have one home,
// inside the library, for every dynamic cast across its boundary.
MxSharedObjectInternal::~MxSharedObjectInternal() = default;

std::shared_ptr<MxSharedObjectInternal> MxSharedObjectInternal::adopt() {
    // A progress's reports read its self-reference under its observer list's
    // lock: adopt it with that lock held exclusively, so that reports running
    // meanwhile on other threads see it owned or not, never half adopted.
    if (auto* progress = dynamic_cast<MxProgress*>(this)) {
        return Detail::ProgressAccess::of(*progress).observers().adopt(
            [this] { return makeOwner(this); });
    }
    return makeOwner(this);
}

// The export attribute sits on the declaration in the header, which GCC and
// clang carry over to this definition (GCC warns that a repeated one is
// ignored); MSVC exports only what the definition itself marks.
#if defined(_MSC_VER)
template class TVRN_MX_FOUNDATION_EXPORT MxSharedObject<MxProgress>;
#else
template class MxSharedObject<MxProgress>;
#endif

}  // namespace Tavrin::Meridane::Foundation
