// SPDX-License-Identifier: Apache-2.0
// An observer made of two callables, for callers who would rather pass
// lambdas than write a class that overrides both report operations.
//
// Header-only and not exported: each module that uses it compiles its own
// copy, so the library's interface does not grow with it.
/// \file
/// MxProgressObserver, an observer made of two callables.
#pragma once

#include <TvrnMxFoundation/MxProgressReporting.h>

#include <functional>
#include <memory>
#include <utility>

namespace Tavrin::Meridane::Foundation {

/// An MxProgressReporting that forwards each report to a callable.
///
/// Made with make(), owned by the std::shared_ptr it returns. Lists hold
/// observers by weak reference, so the caller must keep that pointer for as
/// long as the reports should come: an observer made in the call to
/// addObserver and kept nowhere is gone by the first report. Reports may
/// arrive on any thread, and on several at once; the adapter adds no lock,
/// so the callables must be safe to run concurrently if the progress is
/// changed from several threads.
class MxProgressObserver final : public MxProgressReporting {
public:
    /// The callable for an update: the progress and the growth of its count.
    using UpdateFunction = std::function<void(const std::shared_ptr<MxProgress>&, float)>;
    /// The callable for a completion: the progress.
    using CompletionFunction = std::function<void(const std::shared_ptr<MxProgress>&)>;

    /// Returns a new observer that calls `onUpdate` and `onComplete`.
    ///
    /// The observer, solely owned by the result, calls `onUpdate` for each
    /// progressUpdated and `onComplete` for each progressCompleted, with the
    /// report's arguments; an empty callable ignores its reports. Keep the
    /// result: see the class.
    ///
    /// Takes the callables over. If the observer cannot be allocated,
    /// std::bad_alloc propagates. Thread-safe.
    [[nodiscard]] static std::shared_ptr<MxProgressObserver> make(
        UpdateFunction onUpdate, CompletionFunction onComplete = {}) {
        return std::make_shared<MxProgressObserver>(Key{}, std::move(onUpdate),
                                                    std::move(onComplete));
    }

    /// Calls the update callable, if any, with `progress` and
    /// `completedUnitDelta`; what it throws propagates.
    void progressUpdated(const std::shared_ptr<MxProgress>& progress,
                         float completedUnitDelta) override {
        if (onUpdate_) {
            onUpdate_(progress, completedUnitDelta);
        }
    }

    /// Calls the completion callable, if any, with `progress`; what it
    /// throws propagates.
    void progressCompleted(const std::shared_ptr<MxProgress>& progress) override {
        if (onComplete_) {
            onComplete_(progress);
        }
    }

private:
    // Keeps the constructor to make() while std::make_shared can still call
    // it, so that every observer is owned by a std::shared_ptr from the start.
    struct Key {
        explicit Key() = default;
    };

public:
    /// Constructs an observer; for make() only, as the key type is private.
    MxProgressObserver(Key /*key*/, UpdateFunction onUpdate, CompletionFunction onComplete)
        : onUpdate_(std::move(onUpdate)), onComplete_(std::move(onComplete)) {}

private:
    UpdateFunction onUpdate_;
    CompletionFunction onComplete_;
};

}  // namespace Tavrin::Meridane::Foundation
