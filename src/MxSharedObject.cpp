#include <TvrnMxFoundation/MxProgress.h>
#include <TvrnMxFoundation/MxSharedObject.h>

namespace Tavrin::Meridane::Foundation {

// Out of line so that the virtual table and type information have one home,
// inside the library, for every dynamic cast across its boundary.
MxSharedObjectInternal::~MxSharedObjectInternal() = default;

std::shared_ptr<MxSharedObjectInternal> MxSharedObjectInternal::adopt() {
    // Armed only once the control block exists: if allocating it throws,
    // std::shared_ptr calls the deleter, and the object must survive that,
    // since its caller still holds it. The destructor is virtual, so deleting
    // through this base destroys and frees the whole object.
    struct AdoptionDeleter {
        bool armed = false;
        void operator()(MxSharedObjectInternal* object) const {
            if (armed) {
                delete object;
            }
        }
    };
    std::shared_ptr<MxSharedObjectInternal> owner(this, AdoptionDeleter{});
    std::get_deleter<AdoptionDeleter>(owner)->armed = true;
    return owner;
}

// The export attribute sits on the declaration in the header; MSVC wants it
// repeated here, while GCC rejects it on an already declared instantiation.
#ifdef _WIN32
template class TVRN_MX_FOUNDATION_EXPORT MxSharedObject<MxProgress>;
#else
template class MxSharedObject<MxProgress>;
#endif

}  // namespace Tavrin::Meridane::Foundation
