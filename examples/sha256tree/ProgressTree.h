// SPDX-License-Identifier: Apache-2.0
// The run's progress tree: one root, and under it a child for each batch of
// small files and for each big file, counted in 4 KiB units.
//
// A parent keeps the counts of every child it ever had until it dies, a few
// hundred bytes each, and the root lives as long as the run. A child per
// file would make the run's memory grow with the number of files hashed, as
// it did when this program kept a progress for each. So the tree grows only
// with the units of work the walk hands out: a batch of up to a thousand
// small files (one child, advanced as each is hashed), or a file big enough
// for its own progress to be worth showing (one child, advanced as it is
// read). A million small files make about a thousand children; a terabyte
// of big files some fifteen thousand.
//
// The walk discovers the work as it goes: each child is linked with its
// units as its pending count, and the root's total grows to their sum, so
// the root's fraction is always that of the work found so far.
#pragma once

#include <TvrnMxFoundation/MxProgress.h>

#include <cstdint>
#include <memory>

namespace Sha256Tree {

class ProgressTree {
public:
    using MxProgress = Tavrin::Meridane::Foundation::MxProgress;

    /// Files of this size or more get a child of their own; at about
    /// 1.5 GB/s a core that is 40 ms of hashing in the page cache, half a
    /// second on a disk.
    static constexpr std::uint64_t bigFileBytes = std::uint64_t{64} * 1024 * 1024;

    /// Returns the units a file of `bytes` stands for: its 4 KiB blocks, at
    /// least one. Hashing a tiny file costs about as much as hashing 4 KiB
    /// (opening and reading it), so units weigh files by the time they take.
    ///
    /// A child's pending count is its total, so each child passes its units
    /// on as they are and the root's count is their exact sum: it reads its
    /// total, and completes, when the last file is done.
    static float unitsFor(std::uint64_t bytes);

    /// Returns the whole units in `bytes`: how far a file read that far has
    /// got, never past unitsFor() of its size.
    static float wholeUnitsIn(std::uint64_t bytes);

    ProgressTree();

    /// The root, which the run owns from start to end.
    const std::shared_ptr<MxProgress>& root() const { return root_; }

    /// Links a new child standing for `units` of the root's, and returns it.
    /// The caller keeps it while it advances it, then drops it: the root
    /// keeps its counts. Called by one thread only.
    std::shared_ptr<MxProgress> addChild(float units);

private:
    std::shared_ptr<MxProgress> root_;
};

}  // namespace Sha256Tree
