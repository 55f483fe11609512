// SPDX-License-Identifier: Apache-2.0
// Uses the installed library end to end, as a user's program would: a parent
// with one child, application observers on the parent (a class, and one
// made of a lambda), a read through a const reference, and the version
// macros. Exits 0 when every value is right, 1 with a message otherwise.
#include <TvrnMxFoundation/MxFoundationVersion.h>
#include <TvrnMxFoundation/MxProgress.h>
#include <TvrnMxFoundation/MxProgressObserver.h>

#include <cstdio>
#include <cstring>
#include <memory>

// Code that must build against several releases tests the version this way.
#if TVRN_MX_FOUNDATION_VERSION < TVRN_MX_FOUNDATION_MAKE_VERSION(23, 0, 0, 0)
#error "this consumer needs TvrnMxFoundation 23 or newer"
#endif

namespace {

using Tavrin::Meridane::Foundation::MxProgress;
using Tavrin::Meridane::Foundation::MxProgressObserver;
using Tavrin::Meridane::Foundation::MxProgressReporting;

// The combined number orders versions as their parts do, the major part first.
static_assert(TVRN_MX_FOUNDATION_VERSION ==
                  TVRN_MX_FOUNDATION_MAKE_VERSION(TVRN_MX_FOUNDATION_VERSION_MAJOR,
                                                  TVRN_MX_FOUNDATION_VERSION_MINOR,
                                                  TVRN_MX_FOUNDATION_VERSION_PATCH,
                                                  TVRN_MX_FOUNDATION_VERSION_TWEAK),
              "the combined version is made of the four parts");
static_assert(TVRN_MX_FOUNDATION_MAKE_VERSION(23, 0, 3, 7) >
                  TVRN_MX_FOUNDATION_MAKE_VERSION(22, 999, 999, 999),
              "a higher major version is the newer, whatever follows");
static_assert(TVRN_MX_FOUNDATION_MAKE_VERSION(23, 1, 0, 0) >
                  TVRN_MX_FOUNDATION_MAKE_VERSION(23, 0, 999, 999),
              "a higher minor version is the newer, whatever follows");

class Tally final : public MxProgressReporting {
public:
    void progressUpdated(const std::shared_ptr<MxProgress>& /*progress*/, float delta) override {
        sum_ += delta;
    }
    void progressCompleted(const std::shared_ptr<MxProgress>& /*progress*/) override {
        ++completions_;
    }

    float sum() const { return sum_; }
    int completions() const { return completions_; }

private:
    float sum_ = 0.0f;
    int completions_ = 0;
};

// The version the headers give, checked against its own parts and, where the
// build says which version it found (CMake's package version, pkg-config's
// --modversion), against that.
bool versionIsRight() {
    char parts[64];
    std::snprintf(parts, sizeof parts, "%d.%d.%d.%d", TVRN_MX_FOUNDATION_VERSION_MAJOR,
                  TVRN_MX_FOUNDATION_VERSION_MINOR, TVRN_MX_FOUNDATION_VERSION_PATCH,
                  TVRN_MX_FOUNDATION_VERSION_TWEAK);
    bool right = std::strcmp(parts, TVRN_MX_FOUNDATION_VERSION_STRING) == 0;
#ifdef CONSUMER_EXPECTED_VERSION
    right = right && std::strcmp(CONSUMER_EXPECTED_VERSION, TVRN_MX_FOUNDATION_VERSION_STRING) == 0;
    std::printf("consumer: headers of version %s, the build found %s\n",
                TVRN_MX_FOUNDATION_VERSION_STRING, CONSUMER_EXPECTED_VERSION);
#else
    std::printf("consumer: headers of version %s\n", TVRN_MX_FOUNDATION_VERSION_STRING);
#endif
    return right;
}

// Reads as code does that only looks at a progress.
float fractionOf(const MxProgress& progress) { return progress.getFractionCompleted(); }

}  // namespace

int main() {
    const auto parent = std::make_shared<MxProgress>(100.0f);
    const auto child = std::make_shared<MxProgress>(10.0f);
    const auto tally = std::make_shared<Tally>();
    parent->addObserver(tally);
    int lambdaCompletions = 0;
    const auto lambda = MxProgressObserver::make(
        nullptr, [&lambdaCompletions](const std::shared_ptr<MxProgress>&) { ++lambdaCompletions; });
    parent->addObserver(lambda);
    parent->addChildWithPendingCount(child, 100.0f);

    *child += 4.0f;
    child->setCompletedUnitCount(10.0f);

    // The typed self-reference crosses the library boundary by dynamic cast.
    const bool sameObject = parent->shared_from_this() == parent;
    const bool progressIsRight = parent->getCompletedUnitCount() == 100.0f &&
                                 parent->isComplete() && tally->sum() == 100.0f &&
                                 tally->completions() == 1 && sameObject &&
                                 lambdaCompletions == 1 && fractionOf(*parent) == 1.0f;
    std::printf("consumer: parent %.1f of %.1f, observer saw %.1f\n",
                static_cast<double>(parent->getCompletedUnitCount()),
                static_cast<double>(parent->getTotalUnitCount()),
                static_cast<double>(tally->sum()));
    const bool ok = versionIsRight() && progressIsRight;
    std::printf("consumer: %s\n", ok ? "ok" : "WRONG");
    return ok ? 0 : 1;
}
