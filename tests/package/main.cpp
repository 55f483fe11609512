// Uses the installed library end to end: a parent with one child, and an
// application observer on the parent. Exits 0 when every value is right.
#include <TvrnMxFoundation/MxProgress.h>

#include <cstdio>
#include <memory>

namespace {

using Tavrin::Meridane::Foundation::MxProgress;
using Tavrin::Meridane::Foundation::MxProgressReporting;

class Tally final : public MxProgressReporting {
public:
    void progressUpdated(const std::shared_ptr<MxProgress>& /*progress*/, float delta) override {
        sum += delta;
    }
    void progressCompleted(const std::shared_ptr<MxProgress>& /*progress*/) override {
        ++completions;
    }

    float sum = 0.0f;
    int completions = 0;
};

}  // namespace

int main() {
    const auto parent = std::make_shared<MxProgress>(100.0f);
    const auto child = std::make_shared<MxProgress>(10.0f);
    const auto tally = std::make_shared<Tally>();
    parent->addObserver(tally);
    parent->addChildWithPendingCount(child, 100.0f);

    *child += 4.0f;
    child->setCompletedUnitCount(10.0f);

    // The typed self-reference crosses the library boundary by dynamic cast.
    const bool sameObject = parent->shared_from_this() == parent;
    const bool ok = parent->getCompletedUnitCount() == 100.0f && parent->isComplete() &&
                    tally->sum == 100.0f && tally->completions == 1 && sameObject;
    std::printf("consumer: parent %.1f of %.1f, observer saw %.1f: %s\n",
                parent->getCompletedUnitCount(), parent->getTotalUnitCount(), tally->sum,
                ok ? "ok" : "WRONG");
    return ok ? 0 : 1;
}
