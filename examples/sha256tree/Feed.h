// SPDX-License-Identifier: Apache-2.0
// The feed: what the walk finds, into the window, in batches that each get
// one child in the progress tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "Hashing.h"
#include "ProgressTree.h"
#include "Tally.h"
#include "Walk.h"
#include "Window.h"

namespace Sha256Tree {

/// Fills the window's entries as the walk finds files, and publishes them a
/// batch at a time: the workers wake once a batch, and the batch's child is
/// linked once its units are known. Runs on the walking thread.
///
/// A batch is published when it holds enough work to keep the workers busy
/// (a thousand files, or 64 MiB), when it has waited long enough (10 ms: a
/// slow walk must not hold back the hashing), before the walk would wait
/// for room in the window (so that the window can drain), before a big file
/// (which has its own child) and at the end of each PATH.
class Feed final : public WalkSink {
public:
    Feed(Window& window, ProgressTree& tree, Tally& tally);

    void regularFile(std::string_view path, std::uint64_t size) override;
    void stream(std::string_view path) override;
    void failure(std::string_view path, int error) override;
    void directoryDone() override;
    bool wantsMore() const override { return !window_.abandoned(); }

    // Check mode: what the lists' reader finds, in the lists' order.

    /// A file named in a list, to hash and compare with `expected`. Its
    /// size, as far as known, or Hasher::unknownSize; `index` its place
    /// among the lists' files, from 0.
    void listedFile(std::string_view path, std::uint64_t size, const Digest& expected,
                    std::uint64_t index);
    /// A message to print in its place; `failure` if it makes the run fail.
    void note(std::string_view text, bool failure);
    /// The end of the list `name` (as messages name it): `malformed` lines,
    /// `wellFormed` if any line was, `error` the errno that ended it early,
    /// -1 for a read error without one, or 0.
    void listEnd(std::string_view name, std::uint64_t malformed, bool wellFormed, int error);

    /// Publishes what is left and waits until it is all written: before
    /// the reader takes standard input that a listed "-" is hashing.
    void drain() {
        publishBatch();
        window_.waitForAllReleased();
    }

    /// Publishes what is left of the batch: the walk of a PATH is over.
    void pathDone() { publishBatch(); }

    /// Publishes what is left and closes the window.
    void finish();

private:
    Entry& newEntry(Entry::Kind kind, std::string_view path);
    void addFile(Entry::Kind kind, std::string_view path, std::uint64_t size,
                 const Digest* expected, bool sampled);
    void addToBatch(Entry& entry, float units);
    void publishBatch();

    Window& window_;
    ProgressTree& tree_;
    Tally& tally_;
    std::uint64_t streams_ = 0;     // streams named so far
    std::uint64_t batchFirst_ = 0;  // sequence of the batch's first entry
    std::uint64_t batchFiles_ = 0;
    std::uint64_t batchBytes_ = 0;
    float batchUnits_ = 0.0f;
    std::chrono::steady_clock::time_point batchSince_;
};

}  // namespace Sha256Tree
