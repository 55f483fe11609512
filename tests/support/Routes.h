// SPDX-License-Identifier: Apache-2.0
// The routes by which a progress changes and reports, for tests that must
// hold on each of them: its own increment or set, or a report its derived
// class sends about it through the delegator or the plain broadcast of its
// reporting base, which leave its own counts as they are.
#pragma once

#include <TvrnMxFoundation/MxProgress.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

namespace Tavrin::Meridane::Foundation::Testing {

// A progress that sends reports of its own, as a class derived from
// MxProgress may.
class Announcing : public MxProgress {
public:
    using MxProgress::MxProgress;

    // Through the delegator, which holds its own reference to `about`.
    void announce(const std::shared_ptr<MxProgress>& about, float delta) {
        delegate(&MxProgressReporting::progressUpdated, about, delta);
    }
    void announceCompletion() {
        delegate(&MxProgressReporting::progressCompleted, shared_from_this());
    }
    // Through the broadcast itself: the caller keeps `about` alive.
    void broadcastAbout(const std::shared_ptr<MxProgress>& about, float delta) {
        broadcast(&MxProgressReporting::progressUpdated, about, delta);
    }
    void broadcastCompletion() {
        const std::shared_ptr<MxProgress> self = shared_from_this();
        broadcast(&MxProgressReporting::progressCompleted, self);
    }
};

enum class Route { increment, set, delegate, broadcast };

inline const char* nameOf(Route route) {
    switch (route) {
        case Route::increment:
            return "increment";
        case Route::set:
            return "set";
        case Route::delegate:
            return "delegate";
        case Route::broadcast:
            return "broadcast";
    }
    return "unknown";
}

// Whether the route moves the progress's own counts; the others report a
// change of it without making one.
inline bool changesItsCounts(Route route) {
    return route == Route::increment || route == Route::set;
}

// Advances `progress` by `delta` on `route`; for a progress that nothing
// owns, only the count-changing routes apply.
inline void advance(Route route, Announcing& progress, float delta) {
    switch (route) {
        case Route::increment:
            progress.incrementCompletedUnitCount(delta);
            return;
        case Route::set:
            progress.setCompletedUnitCount(progress.getCompletedUnitCount() + delta);
            return;
        case Route::delegate:
            progress.announce(progress.shared_from_this(), delta);
            return;
        case Route::broadcast: {
            const std::shared_ptr<MxProgress> self = progress.shared_from_this();
            progress.broadcastAbout(self, delta);
            return;
        }
    }
}

// So that a failure, and ctest's name of the test, shows the route by name.
inline std::ostream& operator<<(std::ostream& out, Route route) { return out << nameOf(route); }

inline const auto everyRoute =
    ::testing::Values(Route::increment, Route::set, Route::delegate, Route::broadcast);
// The routes of a derived class's own report.
inline const auto announcingRoutes = ::testing::Values(Route::delegate, Route::broadcast);

inline std::string routeName(const ::testing::TestParamInfo<Route>& info) {
    return nameOf(info.param);
}

// A test run once per route; its suite is instantiated with one of the sets
// above, its name prefixed with the behaviour's suite.
class RouteTest : public ::testing::TestWithParam<Route> {
protected:
    Route route() const { return GetParam(); }
};

}  // namespace Tavrin::Meridane::Foundation::Testing
