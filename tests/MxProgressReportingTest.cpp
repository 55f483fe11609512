// SPDX-License-Identifier: Apache-2.0
#include <TvrnMxFoundation/MxProgress.h>
#include <TvrnMxFoundation/MxProgressReporting.h>

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "AllocationProbe.h"
#include "RecordingObserver.h"
#include "TrackingAllocator.h"

namespace Tavrin::Meridane::Foundation {
namespace {

using Testing::AllocationLedger;
using Testing::CallbackObserver;
using Testing::RecordingObserver;
using Testing::Report;
using Testing::TrackingAllocator;

// Exposes the delegator's sending operation to the tests.
class TestDelegator : public MxProgressReportingDelegator {
public:
    using MxProgressReportingDelegator::delegate;

    // The pointer to member picks the report and the remaining arguments are handed to it, so they
    // have to fit the parameters of progressUpdated.
    void sendUpdate(const std::shared_ptr<MxProgress>& progress, float delta) {
        delegate(&MxProgressReporting::progressUpdated, progress, delta);
    }
    void sendCompletion(const std::shared_ptr<MxProgress>& progress) {
        delegate(&MxProgressReporting::progressCompleted, progress);
    }
};

class MxProgressReportingBroadcasterTest : public ::testing::Test {
protected:
    // Not connected to progress_: a test sends its reports by hand, and the progress is merely the
    // argument they carry, with no count changing.
    TestDelegator delegator_;
    // The fixture is the sole owner, which lets a test read a use count of 1 as proof that a
    // broadcast kept no reference.
    std::shared_ptr<MxProgress> progress_ = std::make_shared<MxProgress>(10.0f);
};

TEST_F(MxProgressReportingBroadcasterTest, CallsObserversInOrderOfRegistration) {
    const auto first = std::make_shared<RecordingObserver>();
    const auto second = std::make_shared<RecordingObserver>();
    std::vector<int> order;
    // These two note their turn on an update only, so the completion sent later adds nothing to
    // order.
    const auto orderFirst =
        std::make_shared<CallbackObserver>([&](auto&&, float) { order.push_back(1); });
    const auto orderSecond =
        std::make_shared<CallbackObserver>([&](auto&&, float) { order.push_back(2); });
    delegator_.addObserver(orderFirst);
    delegator_.addObserver(first);
    delegator_.addObserver(orderSecond);
    delegator_.addObserver(second);
    delegator_.addObserver(second);  // the same observer twice is called twice
    delegator_.addObserver(nullptr);

    delegator_.sendUpdate(progress_, 2.5f);
    delegator_.sendCompletion(progress_);

    // One update gives {1, 2}, the order in which the two were added, with the recorders
    // registered between and after them.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    const std::vector<Report> once{Report::updated(progress_.get(), 2.5f),
                                   Report::completed(progress_.get())};
    EXPECT_EQ(first->reports(), once);
    // second is registered twice, and a broadcast runs through the whole list before the next one
    // starts: both updates come before both completions.
    EXPECT_EQ(second->reports(),
              (std::vector<Report>{
                  Report::updated(progress_.get(), 2.5f), Report::updated(progress_.get(), 2.5f),
                  Report::completed(progress_.get()), Report::completed(progress_.get())}));
}

TEST_F(MxProgressReportingBroadcasterTest, ForgetsOneExpiredObserverPerBroadcast) {
    // allocate_shared puts the object and its control block in one block,
    // which is freed only when the list lets go of its weak reference.
    AllocationLedger ledger;
    auto expiredFirst =
        std::allocate_shared<RecordingObserver>(TrackingAllocator<RecordingObserver>(ledger));
    // Has to be read while the ledger holds a single block; once the second observer is allocated,
    // begin() could be either of the two.
    const void* firstBlock = *ledger.live.begin();
    auto expiredSecond =
        std::allocate_shared<RecordingObserver>(TrackingAllocator<RecordingObserver>(ledger));
    const auto alive = std::make_shared<RecordingObserver>();
    delegator_.addObserver(expiredFirst);
    // A live observer between the two that expire, so that forgetting an entry at either end is
    // seen to leave it registered.
    delegator_.addObserver(alive);
    delegator_.addObserver(expiredSecond);
    expiredFirst.reset();
    expiredSecond.reset();
    ASSERT_EQ(ledger.live.size(), 2u);  // destroyed, but still held weakly

    // The live blocks go from 2 to 1 here and from 1 to 0 with the next broadcast, while alive is
    // called both times.
    delegator_.sendUpdate(progress_, 1.0f);
    ASSERT_EQ(ledger.live.size(), 1u);
    EXPECT_EQ(ledger.live.count(firstBlock), 0u) << "the first expired entry goes first";

    delegator_.sendUpdate(progress_, 1.0f);
    EXPECT_TRUE(ledger.live.empty());
    EXPECT_EQ(alive->reports().size(), 2u);
}

TEST_F(MxProgressReportingBroadcasterTest, RemoveExpiredObserverRemovesAtMostOne) {
    AllocationLedger ledger;
    for (int i = 0; i < 2; ++i) {
        // The temporary is the only owner, so the observer has expired by the end of this
        // statement and its block stays in the ledger through the list's weak reference.
        delegator_.addObserver(
            std::allocate_shared<RecordingObserver>(TrackingAllocator<RecordingObserver>(ledger)));
    }
    ASSERT_EQ(ledger.live.size(), 2u);
    delegator_.removeExpiredObserver();
    EXPECT_EQ(ledger.live.size(), 1u);
    delegator_.removeExpiredObserver();
    // The list has no expired entry left by now: the blocks went 2, 1, 0, and this extra call must
    // do nothing.
    delegator_.removeExpiredObserver();
    EXPECT_TRUE(ledger.live.empty());

    // A list that never had an observer must accept both calls; reaching the end of the test is
    // the check.
    TestDelegator empty;
    empty.removeAllObservers();
    empty.removeExpiredObserver();
}

TEST_F(MxProgressReportingBroadcasterTest, DeliversTheSnapshotTakenAtTheStart) {
    const auto late = std::make_shared<RecordingObserver>();
    const auto removed = std::make_shared<RecordingObserver>();
    // Rewrites the list from inside its own broadcast, which goes on with the entries it took
    // before the first call.
    const auto changer = std::make_shared<CallbackObserver>([&](auto&&, float) {
        delegator_.removeAllObservers();
        delegator_.addObserver(late);
    });
    delegator_.addObserver(changer);
    delegator_.addObserver(removed);

    delegator_.sendUpdate(progress_, 1.0f);
    EXPECT_EQ(removed->reports().size(), 1u) << "removed meanwhile, still in the snapshot";
    EXPECT_TRUE(late->reports().empty()) << "added meanwhile, not in the snapshot";

    // The list now holds late alone. changer is gone too, so it cannot add late a second time, and
    // late hears exactly one report.
    delegator_.sendUpdate(progress_, 1.0f);
    EXPECT_EQ(removed->reports().size(), 1u);
    EXPECT_EQ(late->reports().size(), 1u);
}

TEST_F(MxProgressReportingBroadcasterTest, SkipsAnObserverReleasedByAnEarlierOne) {
    // Not const, because killer resets this variable, which is the only owner.
    auto victim = std::make_shared<RecordingObserver>();
    const auto killer = std::make_shared<CallbackObserver>([&](auto&&, float) { victim.reset(); });
    delegator_.addObserver(killer);
    delegator_.addObserver(victim);
    // Weak, so that watching the observer does not itself keep it alive past the reset.
    const std::weak_ptr<RecordingObserver> watch = victim;

    delegator_.sendUpdate(progress_, 1.0f);
    // Expiry after the return shows that the broadcast was left holding no owning reference to the
    // observer released halfway through.
    EXPECT_TRUE(watch.expired());
}

TEST_F(MxProgressReportingBroadcasterTest, ObserversMayReenterTheirOwnAndOtherLists) {
    TestDelegator other;
    const auto otherRecorder = std::make_shared<RecordingObserver>();
    other.addObserver(otherRecorder);
    int depth = 0;
    const auto reentrant = std::make_shared<CallbackObserver>([&](auto&&, float delta) {
        // depth only counts up: calls 1 and 2 nest another broadcast, call 3 does not. The
        // innermost call gets to the lines below first, so other is sent to with 1, then 2, then 3
        // entries.
        if (++depth < 3) {
            delegator_.sendUpdate(progress_, delta);  // a nested broadcast on the same list
        }
        other.sendUpdate(progress_, delta);
        // Changes the list while up to three broadcasts on it are still on the stack; a
        // non-recursive lock held across the observer calls would hang here.
        delegator_.removeExpiredObserver();
        other.addObserver(otherRecorder);
    });
    delegator_.addObserver(reentrant);

    delegator_.sendUpdate(progress_, 1.0f);
    EXPECT_EQ(depth, 3);
    // Each of the three nested calls reaches `other`, whose list grows by one
    // after each of them.
    EXPECT_EQ(otherRecorder->reports().size(), 1u + 2u + 3u);
}

TEST_F(MxProgressReportingBroadcasterTest, AThrowingObserverStopsTheBroadcast) {
    const auto before = std::make_shared<RecordingObserver>();
    const auto thrower = std::make_shared<CallbackObserver>(
        [](auto&&, float) { throw std::runtime_error("observer failed"); });
    const auto after = std::make_shared<RecordingObserver>();
    delegator_.addObserver(before);
    // Placed between two recorders, so the test can tell the part of the list called before the
    // exception from the part after it.
    delegator_.addObserver(thrower);
    delegator_.addObserver(after);

    EXPECT_THROW(delegator_.sendUpdate(progress_, 1.0f), std::runtime_error);
    EXPECT_EQ(before->reports().size(), 1u);
    EXPECT_TRUE(after->reports().empty());
    // The exception has unwound the broadcast by now, and a count of 1 leaves just the fixture's
    // own reference.
    EXPECT_EQ(progress_.use_count(), 1) << "the broadcast let go of the progress";
    EXPECT_EQ(thrower.use_count(), 1) << "and of the observer";
}

TEST_F(MxProgressReportingBroadcasterTest, KeepsTheProgressAliveWhileObserversRun) {
    // Taken before the broadcast, since progress_ is null by the time the reports are compared.
    const MxProgress* reported = progress_.get();
    // Were the argument merely passed on by reference, this reset would destroy the progress
    // before recorder, next in the list, is called with it.
    const auto releaser =
        std::make_shared<CallbackObserver>([&](auto&&, float) { progress_.reset(); });
    const auto recorder = std::make_shared<RecordingObserver>();
    delegator_.addObserver(releaser);
    delegator_.addObserver(recorder);

    // The caller hands over its only reference, as MxProgress itself does.
    delegator_.delegate(&MxProgressReporting::progressUpdated, std::move(progress_), 1.0f);
    EXPECT_EQ(recorder->reports(), (std::vector<Report>{Report::updated(reported, 1.0f)}));
}

TEST_F(MxProgressReportingBroadcasterTest, ABroadcastToNoObserversAllocatesNothing) {
    // A non-null value is the reason why the library's allocations cannot be counted in this
    // build; the count below would then prove nothing, so the test is skipped with that text.
    if (Testing::libraryAllocationsUnseen != nullptr) {
        GTEST_SKIP() << Testing::libraryAllocationsUnseen;
    }

    // Read after the fixture has allocated the progress, so that the difference covers the two
    // broadcasts alone.
    const std::size_t before = Testing::allocationsOnThisThread();
    delegator_.sendUpdate(progress_, 1.0f);
    delegator_.sendCompletion(progress_);
    EXPECT_EQ(Testing::allocationsOnThisThread(), before);
}

TEST_F(MxProgressReportingBroadcasterTest, AddObserverThatCannotAllocateChangesNothing) {
    if (Testing::libraryAllocationsUnseen != nullptr) {
        GTEST_SKIP() << Testing::libraryAllocationsUnseen;
    }

    const auto kept = std::make_shared<RecordingObserver>();
    const auto refused = std::make_shared<RecordingObserver>();
    delegator_.addObserver(kept);

    // Armed only once both observers and the first entry exist, so that the allocation that fails
    // is one made by the addObserver call below.
    Testing::failNextAllocationOnThisThread();
    EXPECT_THROW(delegator_.addObserver(refused), std::bad_alloc);
    delegator_.addObserver(kept);  // the lock was released

    delegator_.sendUpdate(progress_, 1.0f);
    // kept was added before and after the failure, so a single update reaches it twice; a lost
    // entry would give 1.
    EXPECT_EQ(kept->reports().size(), 2u);
    EXPECT_TRUE(refused->reports().empty());
}

TEST_F(MxProgressReportingBroadcasterTest, RemoveObserverForgetsEveryEntryOfThatObjectOnly) {
    // Two observers under one owner, reached through aliasing references:
    // an owner-only match would take both.
    struct Pair {
        RecordingObserver a;
        RecordingObserver b;
    };
    const auto pair = std::make_shared<Pair>();
    // The aliasing constructor shares ownership of the pair but points at one member, so this
    // reference and the next have the same owner and different addresses.
    const std::shared_ptr<MxProgressReporting> a(pair, &pair->a);
    const std::shared_ptr<MxProgressReporting> b(pair, &pair->b);
    const auto target = std::make_shared<RecordingObserver>();
    AllocationLedger ledger;
    auto expired =
        std::allocate_shared<RecordingObserver>(TrackingAllocator<RecordingObserver>(ledger));
    std::vector<int> order;
    const auto first =
        std::make_shared<CallbackObserver>([&](auto&&, float) { order.push_back(1); });
    const auto last =
        std::make_shared<CallbackObserver>([&](auto&&, float) { order.push_back(2); });
    delegator_.addObserver(first);
    delegator_.addObserver(target);
    delegator_.addObserver(a);
    delegator_.addObserver(expired);
    delegator_.addObserver(target);
    delegator_.addObserver(b);
    delegator_.addObserver(last);
    // Expires before the removals, so that they have to search past a dead entry in the middle of
    // the list.
    expired.reset();

    // target was added twice, on either side of other entries, and one call takes out both and
    // returns how many went.
    EXPECT_EQ(delegator_.removeObserver(target), 2u);
    EXPECT_EQ(delegator_.removeObserver(a), 1u);
    EXPECT_EQ(delegator_.removeObserver(target), 0u) << "no longer registered";
    EXPECT_EQ(delegator_.removeObserver(nullptr), 0u);
    EXPECT_EQ(ledger.live.size(), 1u) << "an expired entry is left for a broadcast to forget";

    // Called in this broadcast are first, b and last, the live entries that no removal named.
    delegator_.sendUpdate(progress_, 1.0f);
    EXPECT_TRUE(target->reports().empty());
    EXPECT_TRUE(pair->a.reports().empty());
    EXPECT_EQ(pair->b.reports(), (std::vector<Report>{Report::updated(progress_.get(), 1.0f)}));
    EXPECT_EQ(order, (std::vector<int>{1, 2})) << "the others keep their order";

    // With no entry ever added there is nothing to match, and the count returned is 0.
    TestDelegator empty;
    EXPECT_EQ(empty.removeObserver(target), 0u);
}

TEST_F(MxProgressReportingBroadcasterTest, AnObserverRemovedDuringABroadcastHearsOnlyThatOne) {
    const auto later = std::make_shared<RecordingObserver>();
    // Adds up what the removals return: 1 from the first broadcast and 0 from the second, so it
    // stays at 1.
    std::size_t removed = 0;
    // Removes from inside a broadcast: a removal under the broadcast's lock
    // would deadlock here.
    const auto remover = std::make_shared<CallbackObserver>(
        [&](auto&&, float) { removed += delegator_.removeObserver(later); });
    delegator_.addObserver(remover);
    delegator_.addObserver(later);

    delegator_.sendUpdate(progress_, 1.0f);
    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(later->reports().size(), 1u) << "in the snapshot, so called";

    // remover is still registered and runs again but finds no entry for later, which is also
    // missing from this broadcast's snapshot.
    delegator_.sendUpdate(progress_, 1.0f);
    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(later->reports().size(), 1u);
}

}  // namespace
}  // namespace Tavrin::Meridane::Foundation
