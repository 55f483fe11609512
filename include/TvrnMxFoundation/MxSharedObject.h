// SPDX-License-Identifier: Apache-2.0
// The self-referencing shared-object base of the library's classes.
//
// An object deriving from MxSharedObject<T> can hand out std::shared_ptr<T>
// references to itself. Unlike std::enable_shared_from_this, an object that no
// std::shared_ptr owns yet is not refused: the first shared_from_this() adopts
// it into a new shared ownership.
/// \file
/// MxSharedObject, the base that lets an object hand out shared references to itself.
#pragma once

#include <TvrnMxFoundation/MxFoundationExport.h>

#include <memory>

namespace Tavrin::Meridane::Foundation {

/// Non-template virtual base that carries the weak self-reference.
///
/// Every class deriving from MxSharedObject<T> reaches this base virtually,
/// so an object has exactly one self-reference however many paths lead here.
/// The self-reference is empty until a std::shared_ptr takes the object over;
/// copying never copies it.
class TVRN_MX_FOUNDATION_EXPORT MxSharedObjectInternal
    : public std::enable_shared_from_this<MxSharedObjectInternal> {
public:
    /// Releases the weak self-reference.
    virtual ~MxSharedObjectInternal();

protected:
    /// @name For derived classes
    /// What MxSharedObject builds shared_from_this() on.
    /// @{

    /// Returns whether no std::shared_ptr has ever owned this object. An
    /// object whose last owner is gone is not unowned: it is being destroyed.
    bool isUnowned() const {
        const std::weak_ptr<const MxSharedObjectInternal> self = weak_from_this();
        const std::weak_ptr<const MxSharedObjectInternal> none;
        // An expired self-reference still names its control block; an empty
        // one names none.
        return !self.owner_before(none) && !none.owner_before(self);
    }

    /// Makes a first owner for this unowned object and returns it. If that
    /// cannot allocate, std::bad_alloc propagates and the object stays alive
    /// and unowned.
    std::shared_ptr<MxSharedObjectInternal> adopt();

    /// Constructs an unowned object; only a derived class can.
    MxSharedObjectInternal() = default;
    /// Constructs an unowned object: the self-reference is never copied.
    MxSharedObjectInternal(const MxSharedObjectInternal&) = default;
    /// Leaves the self-reference of the target as it is.
    MxSharedObjectInternal& operator=(const MxSharedObjectInternal&) = default;

    /// @}
};

/// Base that lets an object obtain shared references to itself typed as `T`.
///
/// `T` derives publicly from MxSharedObject<T>. An object is unowned from
/// construction until a std::shared_ptr takes it over (std::make_shared, a
/// std::shared_ptr constructor, or adoption by shared_from_this()), then owned
/// until its last owner releases it, which destroys it.
template <typename T>
class MxSharedObject : public virtual MxSharedObjectInternal {
public:
    /// Constructs an unowned object.
    MxSharedObject();

    /// Constructs an unowned object: ownership is never copied.
    MxSharedObject(const MxSharedObject& other);

    /// Returns `*this` unchanged: the target keeps its own self-reference.
    MxSharedObject& operator=(const MxSharedObject& other);

    /// Does nothing of its own; the base releases the self-reference.
    ~MxSharedObject() override;

    /// Returns a shared reference to this object typed as `T`.
    ///
    /// An owned object shares its existing owner (the use count grows by one
    /// for the lifetime of the result). An unowned object is adopted: the
    /// result is its sole owner, and releasing it without keeping a copy
    /// destroys the object.
    ///
    /// Returns an empty reference, adopting nothing, when the object is not
    /// a `T` or when its last owner is already gone (it is being destroyed).
    ///
    /// Thread-safe on an owned object. Adopting one unowned object from two
    /// threads at once is not supported. Never throws std::bad_weak_ptr; if
    /// adoption cannot allocate, std::bad_alloc propagates and the object
    /// stays alive and unowned.
    std::shared_ptr<T> shared_from_this();
};

template <typename T>
MxSharedObject<T>::MxSharedObject() = default;

// Deliberately initialises the base afresh instead of copying it: the copy is
// a new object with no owner of its own.
template <typename T>
MxSharedObject<T>::MxSharedObject(const MxSharedObject& /*other*/) : MxSharedObjectInternal() {}

template <typename T>
MxSharedObject<T>& MxSharedObject<T>::operator=(const MxSharedObject& /*other*/) {
    return *this;
}

template <typename T>
MxSharedObject<T>::~MxSharedObject() = default;

template <typename T>
std::shared_ptr<T> MxSharedObject<T>::shared_from_this() {
    if (std::shared_ptr<MxSharedObjectInternal> owner = weak_from_this().lock()) {
        return std::dynamic_pointer_cast<T>(owner);
    }
    // Adopting an object whose last owner is gone would destroy it twice.
    if (!isUnowned()) {
        return nullptr;
    }
    // Adopting an object that is not a T would hand the caller nothing while
    // the dropped owner destroyed the object under its feet.
    if (dynamic_cast<T*>(this) == nullptr) {
        return nullptr;
    }
    return std::dynamic_pointer_cast<T>(adopt());
}

}  // namespace Tavrin::Meridane::Foundation
