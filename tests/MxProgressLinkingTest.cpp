// SPDX-License-Identifier: Apache-2.0
// A child linked to its parent: the parent advances by the child's share of
// its pending count, through any number of levels; a link that would close a
// circle, a repeat, an empty child or a pending count <= 0 is refused; a
// child reports to its latest parent only; and links made at once, or among
// busy linkers, reporters and observers, are all made, once each.
#include <TvrnMxFoundation/MxProgress.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "Floats.h"
#include "Observed.h"
#include "RecordingObserver.h"
#include "Threads.h"
#include "Watchdog.h"

namespace Tavrin::Meridane::Foundation {
namespace {

using Testing::notANumber;
using Testing::Observed;
using Testing::RecordingObserver;
using Testing::Report;
using Testing::runTogether;
using Testing::stallLimit;
using Testing::Watchdog;

TEST(MxProgressLinking, AChildAdvancesTheParentByItsShareOfThePendingCount) {
    Observed parent(100.0f);
    Observed child(10.0f);
    parent.progress->addChildWithPendingCount(child.progress, 30.0f);
    EXPECT_EQ(parent.progress->getTotalUnitCount(), 100.0f);
    EXPECT_TRUE(parent.reports().empty()) << "linking reports nothing";

    *child.progress += 5.0f;
    EXPECT_EQ(parent.progress->getCompletedUnitCount(), 15.0f);
    EXPECT_EQ(parent.reports(), (std::vector<Report>{parent.updated(15.0f)}));

    child.progress->setCompletedUnitCount(10.0f);
    EXPECT_EQ(parent.progress->getCompletedUnitCount(), 30.0f);
    EXPECT_EQ(parent.reports().back(), parent.updated(15.0f)) << "no completion: 30 of 100";
}

TEST(MxProgressLinking, OnlyWorkDoneAfterTheLinkCounts) {
    Observed parent(10.0f);
    const auto child = std::make_shared<MxProgress>(10.0f);
    *child += 4.0f;
    parent.progress->addChildWithPendingCount(child, 10.0f);
    EXPECT_EQ(parent.progress->getCompletedUnitCount(), 0.0f);
    child->setCompletedUnitCount(10.0f);
    EXPECT_EQ(parent.progress->getCompletedUnitCount(), 6.0f);
}

TEST(MxProgressLinking, ChildrenRollUpThroughThreeLevels) {
    Observed root(100.0f);
    const auto middle = std::make_shared<MxProgress>(10.0f);
    const auto leaf = std::make_shared<MxProgress>(10.0f);
    root.progress->addChildWithPendingCount(middle, 50.0f);
    middle->addChildWithPendingCount(leaf, 10.0f);
    // Registered after the link, which replaces the child's observers.
    const auto middleRecorder = std::make_shared<RecordingObserver>();
    middle->addObserver(middleRecorder);

    *leaf += 10.0f;
    EXPECT_TRUE(middle->isComplete());
    EXPECT_EQ(root.progress->getCompletedUnitCount(), 50.0f);
    EXPECT_EQ(middleRecorder->reports(), (std::vector<Report>{Report::updated(middle.get(), 10.0f),
                                                              Report::completed(middle.get())}));
    EXPECT_EQ(root.reports(), (std::vector<Report>{root.updated(50.0f)}));
}

TEST(MxProgressLinking, ANaNPendingCountPoisonsTheParent) {
    Observed parent(10.0f);
    const auto child = std::make_shared<MxProgress>(10.0f);
    parent.progress->addChildWithPendingCount(child, notANumber);
    EXPECT_EQ(parent.progress->getTotalUnitCount(), 10.0f);
    *child += 1.0f;
    EXPECT_TRUE(std::isnan(parent.progress->getCompletedUnitCount()));
}

TEST(MxProgressLinking, IgnoresAnEmptyChildARepeatAndANonPositivePendingCount) {
    Observed parent(10.0f);
    Observed child(10.0f);
    parent.progress->addChildWithPendingCount(nullptr, 5.0f);
    for (const float pending : {0.0f, -0.0f, -4.0f}) {
        parent.progress->addChildWithPendingCount(child.progress, pending);
    }
    *child.progress += 1.0f;
    EXPECT_EQ(parent.progress->getCompletedUnitCount(), 0.0f);
    EXPECT_EQ(child.reports(), (std::vector<Report>{child.updated(1.0f)}))
        << "the child's own observer was kept";

    parent.progress->addChildWithPendingCount(child.progress, 20.0f);
    parent.progress->addChildWithPendingCount(child.progress, 50.0f);
    EXPECT_EQ(parent.progress->getTotalUnitCount(), 20.0f) << "the first pending count stays";
    *child.progress += 1.0f;
    EXPECT_EQ(parent.progress->getCompletedUnitCount(), 2.0f);
    EXPECT_EQ(child.reports().size(), 1u) << "linking replaced the child's observers";
}

TEST(MxProgressLinking, RemovingAllObserversOfAChildTakesOutItsParent) {
    // The link is the first of a child's observers: dropping every observer
    // drops it too, and linking the child there again is ignored, since the
    // parent keeps its entry.
    Observed parent(10.0f);
    const auto child = std::make_shared<MxProgress>(10.0f);
    parent.progress->addChildWithPendingCount(child, 10.0f);
    *child += 1.0f;
    ASSERT_EQ(parent.progress->getCompletedUnitCount(), 1.0f);

    child->removeAllObservers();
    *child += 1.0f;
    EXPECT_EQ(parent.progress->getCompletedUnitCount(), 1.0f);
    EXPECT_EQ(child->getCompletedUnitCount(), 2.0f);
    parent.progress->addChildWithPendingCount(child, 10.0f);
    *child += 1.0f;
    EXPECT_EQ(parent.progress->getCompletedUnitCount(), 1.0f);
}

TEST(MxProgressLinking, AChildReportsToItsLatestParentOnly) {
    Observed first(10.0f);
    Observed second(10.0f);
    const auto child = std::make_shared<MxProgress>(10.0f);
    first.progress->addChildWithPendingCount(child, 20.0f);
    second.progress->addChildWithPendingCount(child, 10.0f);
    first.progress->addChildWithPendingCount(child, 10.0f);  // still has its entry: no change

    *child += 5.0f;
    EXPECT_EQ(first.progress->getTotalUnitCount(), 20.0f) << "the old parent keeps its share";
    EXPECT_TRUE(first.reports().empty());
    EXPECT_EQ(second.reports(), (std::vector<Report>{second.updated(5.0f)}));
}

TEST(MxProgressLinking, RefusesAProgressItselfAndItsAncestors) {
    Observed root(10.0f);
    Observed middle(10.0f);
    Observed leaf(10.0f);
    root.progress->addChildWithPendingCount(middle.progress, 10.0f);
    middle.progress->addChildWithPendingCount(leaf.progress, 10.0f);
    const auto rootRecorder = std::make_shared<RecordingObserver>();
    root.progress->addObserver(rootRecorder);

    root.progress->addChildWithPendingCount(root.progress, 20.0f);
    leaf.progress->addChildWithPendingCount(leaf.progress, 20.0f);
    leaf.progress->addChildWithPendingCount(middle.progress, 20.0f);
    leaf.progress->addChildWithPendingCount(root.progress, 30.0f);
    EXPECT_EQ(leaf.progress->getTotalUnitCount(), 10.0f);
    EXPECT_EQ(root.progress->getTotalUnitCount(), 10.0f);

    // Had any link been made, this advance would climb for ever.
    *leaf.progress += 1.0f;
    EXPECT_EQ(root.progress->getCompletedUnitCount(), 1.0f);
    EXPECT_EQ(rootRecorder->reports(), (std::vector<Report>{root.updated(1.0f)}))
        << "the refused child kept its observers";
}

TEST(MxProgressLinking, AcceptsALinkThatAStaleEntryWouldSeemToCloseIntoACircle) {
    // The child moves from `first` to `second`; `first` keeps its entry but
    // hears nothing from it. Reports follow links, so `first` may now become
    // the child's own child.
    const auto first = std::make_shared<MxProgress>(10.0f);
    const auto second = std::make_shared<MxProgress>(10.0f);
    const auto child = std::make_shared<MxProgress>(10.0f);
    first->addChildWithPendingCount(child, 10.0f);
    second->addChildWithPendingCount(child, 10.0f);

    child->addChildWithPendingCount(first, 10.0f);
    *first += 1.0f;
    EXPECT_EQ(child->getCompletedUnitCount(), 1.0f);
    EXPECT_EQ(second->getCompletedUnitCount(), 1.0f);
    EXPECT_EQ(first->getCompletedUnitCount(), 1.0f) << "no report came back around";

    // This one would close a circle: first reports to child, child to second.
    second->addChildWithPendingCount(first, 10.0f);
    first->addChildWithPendingCount(second, 10.0f);
    *first += 1.0f;
    EXPECT_EQ(second->getCompletedUnitCount(), 2.0f);
}

// --- Links made at once -------------------------------------------------

TEST(MxProgressLinking, AChildReportsToExactlyOneOfTwoParentsLinkingAtOnce) {
    for (int round = 0; round < 200; ++round) {
        const auto first = std::make_shared<MxProgress>(10.0f);
        const auto second = std::make_shared<MxProgress>(10.0f);
        const auto child = std::make_shared<MxProgress>(10.0f);
        runTogether(2, [&](int thread) {
            (thread == 0 ? first : second)->addChildWithPendingCount(child, 10.0f);
        });
        *child += 10.0f;
        EXPECT_EQ(first->getCompletedUnitCount() + second->getCompletedUnitCount(), 10.0f);
    }
}

TEST(MxProgressLinking, LinkingBothWaysAtOnceNeitherDeadlocksNorCycles) {
    // With both links made, the advances below would climb for ever.
    const Watchdog watchdog("linking both ways at once", stallLimit);
    for (int round = 0; round < 200; ++round) {
        const auto a = std::make_shared<MxProgress>(10.0f);
        const auto b = std::make_shared<MxProgress>(10.0f);
        runTogether(2, [&](int thread) {
            if (thread == 0) {
                a->addChildWithPendingCount(b, 10.0f);
            } else {
                b->addChildWithPendingCount(a, 10.0f);
            }
        });
        // Exactly one link was made; with both, this would never return.
        *a += 1.0f;
        *b += 1.0f;
        EXPECT_EQ(a->getCompletedUnitCount() + b->getCompletedUnitCount(), 3.0f);
    }
}

TEST(MxProgressLinking, ChildrenLinkedAtOnceIntoANewParentAllCount) {
    // The first links into a parent make its children's record: made by
    // several threads at once, exactly one record must win, holding all.
    constexpr int linkers = 8;
    for (int round = 0; round < 200; ++round) {
        const auto parent = std::make_shared<MxProgress>(1.0f);
        std::vector<std::shared_ptr<MxProgress>> children(linkers);
        for (auto& child : children) {
            child = std::make_shared<MxProgress>(1.0f);
        }
        runTogether(linkers, [&](int thread) {
            parent->addChildWithPendingCount(children[static_cast<std::size_t>(thread)], 1.0f);
        });
        ASSERT_EQ(parent->getTotalUnitCount(), static_cast<float>(linkers));
        for (const auto& child : children) {
            *child += 1.0f;
        }
        ASSERT_EQ(parent->getCompletedUnitCount(), static_cast<float>(linkers));
    }
}

TEST(MxProgressLinking, ChildrenRollUpExactlyUnderConcurrentAdvancesLinksAndReads) {
    // Every leaf has total 64 and pending 64, so each tick is worth exactly
    // 1 at every level; all counts stay far below 2^24.
    constexpr int advancers = 4;
    constexpr int linkers = 2;
    constexpr int readers = 2;
    constexpr int ticks = 5000;
    constexpr int linkedLeaves = 200;
    constexpr float leafTotal = 64.0f;
    Observed root(1.0f);
    std::vector<std::shared_ptr<MxProgress>> middles;
    for (int i = 0; i < advancers; ++i) {
        middles.push_back(std::make_shared<MxProgress>(1.0f));
        root.progress->addChildWithPendingCount(middles.back(), leafTotal);
    }
    std::atomic<int> running{advancers + linkers};
    std::atomic<bool> wentBackward{false};
    runTogether(advancers + linkers + readers, [&](int thread) {
        if (thread < advancers) {
            const auto leaf = std::make_shared<MxProgress>(leafTotal);
            middles[static_cast<std::size_t>(thread)]->addChildWithPendingCount(leaf, leafTotal);
            for (int i = 0; i < ticks; ++i) {
                ++*leaf;
            }
            --running;
        } else if (thread < advancers + linkers) {
            for (int i = 0; i < linkedLeaves; ++i) {
                const auto leaf = std::make_shared<MxProgress>(leafTotal);
                root.progress->addChildWithPendingCount(leaf, leafTotal);
                *leaf += 1.0f;
            }
            --running;
        } else {
            float last = 0.0f;
            while (running > 0) {
                const float now = root.progress->getCompletedUnitCount();
                wentBackward = wentBackward || now < last;
                last = now;
                root.progress->getFractionCompleted();
            }
        }
    });
    const float expected = advancers * ticks + linkers * linkedLeaves;
    EXPECT_FALSE(wentBackward);
    EXPECT_EQ(root.progress->getCompletedUnitCount(), expected);
    EXPECT_EQ(root.recorder->updatedSum(), expected);
    EXPECT_EQ(root.progress->getTotalUnitCount(), (advancers + linkers * linkedLeaves) * leafTotal);
}

TEST(MxProgressLinking, EveryLinkIsMadeWhileTheLevelsAboveAreBusy) {
    // Linking a child that is itself a parent walks up the levels above the
    // new parent, and meets a level whose own link other threads keep
    // moving: such a walk waits and starts over, and never drops the link.
    constexpr int links = 256;  // a power of two, so that the shares add up exactly
    constexpr int movers = 2;
    const auto root = std::make_shared<MxProgress>(1.0f);
    const auto moved = std::make_shared<MxProgress>(1.0f);
    const auto bottom = std::make_shared<MxProgress>(1.0f);
    root->addChildWithPendingCount(std::make_shared<MxProgress>(1.0f), 1.0f);
    moved->addChildWithPendingCount(bottom, 1.0f);
    std::atomic<bool> linked{false};
    std::vector<std::shared_ptr<MxProgress>> children(links);
    runTogether(movers + 1, [&](int thread) {
        if (thread < movers) {
            while (!linked) {
                // A fresh parent each time, since a parent ignores a child
                // it already had; the move holds the moved level's link.
                const auto parent = std::make_shared<MxProgress>(1.0f);
                root->addChildWithPendingCount(parent, 1.0f);
                parent->addChildWithPendingCount(moved, 1.0f);
            }
            return;
        }
        for (auto& child : children) {
            child = std::make_shared<MxProgress>(1.0f);
            child->addChildWithPendingCount(std::make_shared<MxProgress>(1.0f), 1.0f);
            bottom->addChildWithPendingCount(child, 1.0f);
        }
        linked = true;
    });
    EXPECT_EQ(bottom->getTotalUnitCount(), static_cast<float>(links));
    for (const auto& child : children) {
        *child += 1.0f;
    }
    EXPECT_EQ(bottom->getCompletedUnitCount(), static_cast<float>(links));
    EXPECT_EQ(moved->getCompletedUnitCount(), 1.0f) << "the moved level heard of it";
}

TEST(MxProgressLinking, AttachingASubtreeFinishesWhileOthersLinkInsideIt) {
    // A subtree of 2,000 nodes, its root linked under a new parent while
    // eight threads keep linking new leaves into it, with pending counts
    // whose sums round, which once made each of those links slow.
    constexpr std::size_t nodes = 2000;
    constexpr int linkers = 8;
    std::vector<std::shared_ptr<MxProgress>> subtree;
    subtree.push_back(std::make_shared<MxProgress>(1.0f));
    for (std::size_t i = 1; i < nodes; ++i) {
        subtree.push_back(std::make_shared<MxProgress>(1.0f));
        subtree[(i - 1) / 4]->addChildWithPendingCount(subtree.back(), 1.0f);
    }
    const auto parent = std::make_shared<MxProgress>(1.0f);
    std::atomic<bool> attached{false};
    std::atomic<long> links{0};
    const Watchdog watchdog("attaching a subtree among busy linkers", stallLimit);
    runTogether(linkers + 1, [&](int thread) {
        if (thread == linkers) {
            // Let the linkers get going first.
            while (links.load() < 20000) {
                std::this_thread::yield();
            }
            parent->addChildWithPendingCount(subtree.front(), 1.0f);
            attached = true;
            return;
        }
        // Into the nodes a search of the subtree meets first, and into all.
        for (std::size_t i = static_cast<std::size_t>(thread); !attached; i += linkers) {
            subtree[i % (i % 2 == 0 ? 5 : nodes)]->addChildWithPendingCount(
                std::make_shared<MxProgress>(1.0f), 0.1f);
            ++links;
        }
    });
    subtree.back()->setCompletedUnitCount(1.0f);
    EXPECT_GT(parent->getCompletedUnitCount(), 0.0f) << "the subtree reports to the parent";
}

TEST(MxProgressLinking, LinksFinishWhileObserversComeAndGoAbove) {
    // The cycle check reads the links above the new parent; threads adding
    // and dropping observers there change the lists, not the links, and
    // must not hold the check up. Each linked child is itself a parent, so
    // that every link walks up the chain.
    constexpr int churners = 4;
    constexpr int links = 10000;
    std::vector<std::shared_ptr<MxProgress>> chain;
    for (int level = 0; level < 3; ++level) {
        chain.push_back(std::make_shared<MxProgress>(1.0f));
        if (level > 0) {
            chain[static_cast<std::size_t>(level) - 1]->addChildWithPendingCount(chain.back(),
                                                                                 1.0f);
        }
    }
    std::atomic<bool> linked{false};
    std::vector<std::shared_ptr<MxProgress>> subtrees;
    subtrees.reserve(links);
    const Watchdog watchdog("linking while observers come and go above", stallLimit);
    runTogether(churners + 1, [&](int thread) {
        if (thread < churners) {
            for (std::size_t i = static_cast<std::size_t>(thread); !linked; ++i) {
                MxProgress& level = *chain[i % chain.size()];
                level.addObserver(std::make_shared<RecordingObserver>());  // expires at once
                level.removeExpiredObserver();
            }
            return;
        }
        for (int i = 0; i < links; ++i) {
            subtrees.push_back(std::make_shared<MxProgress>(1.0f));
            subtrees.back()->addChildWithPendingCount(std::make_shared<MxProgress>(1.0f), 1.0f);
            chain.back()->addChildWithPendingCount(subtrees.back(), 1.0f);
        }
        linked = true;
    });
    EXPECT_EQ(chain.back()->getTotalUnitCount(), static_cast<float>(links));
    subtrees.back()->setCompletedUnitCount(1.0f);
    EXPECT_EQ(chain.back()->getCompletedUnitCount(), 1.0f);
}

TEST(MxProgressLinking, LinksFinishUnderAParentWhoseChildrenAreBusyReporting) {
    // Thirty-two children report without pause to a parent with an observer,
    // owned or never owned, while another thread links new children to it.
    constexpr int reporters = 32;
    constexpr int newChildren = 200;
    for (const bool owned : {true, false}) {
        SCOPED_TRACE(owned ? "owned parent" : "never-owned parent");
        std::shared_ptr<MxProgress> owner;
        auto* parent = new MxProgress(1.0e9f);
        if (owned) {
            owner = parent->shared_from_this();
        }
        const auto recorder = std::make_shared<RecordingObserver>();
        parent->addObserver(recorder);
        std::vector<std::shared_ptr<MxProgress>> children;
        for (int i = 0; i < reporters; ++i) {
            children.push_back(std::make_shared<MxProgress>(1.0e9f));
            parent->addChildWithPendingCount(children.back(), 1.0e9f);
        }
        std::atomic<bool> linked{false};
        std::atomic<long> madeLinks{0};
        {
            const Watchdog watchdog("linking under a parent busy with reports", stallLimit,
                                    &madeLinks);
            runTogether(reporters + 1, [&](int thread) {
                if (thread < reporters) {
                    while (!linked) {
                        ++*children[static_cast<std::size_t>(thread)];
                    }
                    return;
                }
                for (int i = 0; i < newChildren; ++i) {
                    parent->addChildWithPendingCount(std::make_shared<MxProgress>(1.0f), 1.0f);
                    ++madeLinks;
                }
                linked = true;
            });
        }
        EXPECT_EQ(madeLinks.load(), newChildren);
        if (!owned) {
            delete parent;
        }
    }
}

}  // namespace
}  // namespace Tavrin::Meridane::Foundation
