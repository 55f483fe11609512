// SPDX-License-Identifier: Apache-2.0
#include <TvrnMxFoundation/MxProgress.h>

#include <gtest/gtest.h>

#include <memory>
#include <new>

#include "AllocationProbe.h"

namespace Tavrin::Meridane::Foundation {
namespace {

// Tells whether two references share one control block.
template <typename A, typename B>
bool shareOwnership(const A& a, const B& b) {
    // owner_before orders pointers by control block rather than by address, so when neither comes
    // first both have the same owner. Two empty pointers would pass as well.
    return !a.owner_before(b) && !b.owner_before(a);
}

class Widget : public MxSharedObject<Widget> {
public:
    explicit Widget(bool* destroyed = nullptr) : destroyed_(destroyed) {}
    // The flag pointer is copied along, so a copy of a flagged widget would set the same flag when
    // it dies. The copy test below uses widgets without a flag.
    Widget(const Widget&) = default;
    Widget& operator=(const Widget&) = default;
    ~Widget() override {
        if (destroyed_ != nullptr) {
            *destroyed_ = true;
        }
    }

private:
    bool* destroyed_;
};

// Reaches shared_from_this() from its own destructor, after its last owner
// is gone.
class SelfReferencingOnDestruction : public MxSharedObject<SelfReferencingOnDestruction> {
public:
    explicit SelfReferencingOnDestruction(bool* sawEmpty) : sawEmpty_(sawEmpty) {}
    // The flag belongs to the test and must outlive this object, since it is written during
    // destruction.
    ~SelfReferencingOnDestruction() override { *sawEmpty_ = shared_from_this() == nullptr; }

private:
    bool* sawEmpty_;
};

// Derives from the base of another type, so it is not a T.
class NotAWidget : public MxSharedObject<Widget> {};

TEST(MxSharedObject, SharesTheOwnerOfAMadeSharedObject) {
    const auto progress = std::make_shared<MxProgress>(10.0f);
    const std::shared_ptr<MxProgress> self = progress->shared_from_this();
    EXPECT_EQ(self, progress);
    EXPECT_TRUE(shareOwnership(self, progress));
    EXPECT_EQ(progress.use_count(), 2);
}

TEST(MxSharedObject, AdoptsAnUnownedObjectOnce) {
    bool destroyed = false;
    auto* widget = new Widget(&destroyed);

    // A plain new leaves the object with no owner, so this call creates one. From here the shared
    // pointers delete the widget, and the test must not.
    std::shared_ptr<Widget> first = widget->shared_from_this();
    ASSERT_EQ(first.get(), widget);
    EXPECT_EQ(first.use_count(), 1);

    std::shared_ptr<Widget> second = widget->shared_from_this();
    EXPECT_TRUE(shareOwnership(first, second));
    EXPECT_EQ(first.use_count(), 2);

    // Two owners are left at this point, so the first reset only lowers the count to 1 and the
    // second one destroys the widget.
    first.reset();
    EXPECT_FALSE(destroyed);
    second.reset();
    EXPECT_TRUE(destroyed);
}

TEST(MxSharedObject, AdoptsAPlainNewProgress) {
    auto* progress = new MxProgress(1.0f);
    const std::shared_ptr<MxProgress> owner = progress->shared_from_this();
    EXPECT_EQ(owner.get(), progress);
    EXPECT_EQ(owner.use_count(), 1);
}

TEST(MxSharedObject, CopyStartsUnownedAndAssignmentKeepsOwnership) {
    const auto source = std::make_shared<Widget>();

    // The copy has an owner of its own as soon as this pointer takes it, so a reference to the
    // source's owner carried over by copying would show up in the next check.
    const std::shared_ptr<Widget> copy(new Widget(*source));
    EXPECT_FALSE(shareOwnership(copy->shared_from_this(), source));
    EXPECT_TRUE(shareOwnership(copy->shared_from_this(), copy));

    auto* unowned = new Widget();
    *unowned = *source;
    // Assigning from an owned widget must not make the target look owned, or the call below would
    // share the source's control block instead of adopting.
    EXPECT_TRUE(unowned->weak_from_this().expired());
    const std::shared_ptr<Widget> adopted = unowned->shared_from_this();
    EXPECT_EQ(adopted.use_count(), 1);

    *copy = *source;
    EXPECT_TRUE(shareOwnership(copy->shared_from_this(), copy));
}

TEST(MxSharedObject, ReturnsEmptyForAnObjectThatIsNotAT) {
    auto* unowned = new NotAWidget();
    EXPECT_EQ(unowned->shared_from_this(), nullptr);
    // Still alive and unowned: adopting it now through the standard base
    // would fail if a dropped owner had destroyed it.
    EXPECT_TRUE(unowned->weak_from_this().expired());
    // Nothing adopted the object, so the test still has to free it. Had an owner been created
    // above, this would be a second delete.
    delete unowned;

    const auto owned = std::make_shared<NotAWidget>();
    EXPECT_EQ(owned->shared_from_this(), nullptr);
    EXPECT_EQ(owned.use_count(), 1);
}

TEST(MxSharedObject, DoesNotAdoptAnObjectBeingDestroyed) {
    bool sawEmpty = false;
    // The temporary is the only owner, so the destructor runs within this statement and the flag
    // is set before it is checked.
    std::make_shared<SelfReferencingOnDestruction>(&sawEmpty).reset();
    EXPECT_TRUE(sawEmpty);
}

TEST(MxSharedObject, FailedAdoptionLeavesTheObjectAliveAndUnowned) {
    if (Testing::libraryAllocationsUnseen != nullptr) {
        GTEST_SKIP() << Testing::libraryAllocationsUnseen;
    }

    bool destroyed = false;
    auto* widget = new Widget(&destroyed);

    // Armed right before the call, so that no other allocation on this thread uses up the failure.
    // Adoption needs memory for a control block, which is where it strikes.
    Testing::failNextAllocationOnThisThread();
    EXPECT_THROW(widget->shared_from_this(), std::bad_alloc);
    // A standard shared_ptr built from a raw pointer deletes the object when its control block
    // can't be allocated, so this checks that a failed adoption doesn't do the same.
    EXPECT_FALSE(destroyed);

    const std::shared_ptr<Widget> owner = widget->shared_from_this();
    EXPECT_EQ(owner.use_count(), 1);
}

}  // namespace
}  // namespace Tavrin::Meridane::Foundation
