// SPDX-License-Identifier: Apache-2.0
#include "Feed.h"

namespace Sha256Tree {

namespace {

// Counts entries of every kind, notes and failures included, not files alone.
constexpr std::uint64_t batchFiles = 1024;
constexpr std::uint64_t batchBytes = std::uint64_t{64} * 1024 * 1024;
constexpr auto batchWait = std::chrono::milliseconds(10);

}  // namespace

Feed::Feed(Window& window, ProgressTree& tree, Tally& tally)
    : window_(window), tree_(tree), tally_(tally) {}

// The caller fills in the rest of the entry and then publishes it. Any publishing done here comes
// before the fill, so an entry is never published half set.
Entry& Feed::newEntry(Entry::Kind kind, std::string_view path) {
    if (!window_.hasRoom(path.size())) {
        // The wait must not begin with filled entries still held back from the window.
        publishBatch();
        window_.waitForRoom(path.size());
    }
    Entry& entry = window_.fill(path);
    entry.kind = kind;
    if (kind == Entry::Kind::Stream) {
        entry.streamOrdinal = streams_++;
    }
    return entry;
}

void Feed::regularFile(std::string_view path, std::uint64_t size) {
    addFile(Entry::Kind::File, path, size, nullptr, false);
}

void Feed::addFile(Entry::Kind kind, std::string_view path, std::uint64_t size,
                   const Digest* expected, bool sampled) {
    // A file of unknown size adds no bytes to the tally and weighs as much as an empty one; the
    // display adds the units found later from the tally.
    const bool known = size != Hasher::unknownSize;
    tally_.found(known ? size : 0);
    const float units = ProgressTree::unitsFor(known ? size : 0);
    const auto prepare = [&](Entry& entry) {
        entry.size = size;
        entry.sampled = sampled;
        if (expected != nullptr) {
            entry.verify = true;
            entry.expected = *expected;
        }
    };
    if (known && size >= ProgressTree::bigFileBytes) {
        // Its own child, published at once: it takes long enough for a line
        // of its own in the display.
        publishBatch();
        Entry& entry = newEntry(kind, path);
        prepare(entry);
        entry.units = units;
        entry.progress = tree_.addChild(units);
        entry.ownProgress = true;
        window_.publish();
        // Moves the batch's start past this entry, so that the next publishBatch() does not
        // replace its own child with the batch's.
        batchFirst_ = window_.filled();
        return;
    }
    Entry& entry = newEntry(kind, path);
    prepare(entry);
    addToBatch(entry, units);
    if (known) {
        batchBytes_ += size;
    }
}

void Feed::listedFile(std::string_view path, std::uint64_t size, const Digest& expected,
                      std::uint64_t index) {
    // "-" in a list is standard input, as for sha256sum.
    addFile(path == "-" ? Entry::Kind::Stream : Entry::Kind::File, path, size, &expected,
            tally_.isSampled(index));
}

void Feed::note(std::string_view text, bool failure) {
    Entry& entry = newEntry(Entry::Kind::Note, text);
    entry.failure = failure;
    addToBatch(entry, 0.0f);
}

void Feed::listEnd(std::string_view name, std::uint64_t malformed, bool wellFormed, int error) {
    Entry& entry = newEntry(Entry::Kind::ListEnd, name);
    entry.malformed = malformed;
    entry.wellFormed = wellFormed;
    entry.error = error;
    addToBatch(entry, 0.0f);
}

void Feed::stream(std::string_view path) {
    tally_.found(0);
    // Its size is unknown: it counts as a small file.
    Entry& entry = newEntry(Entry::Kind::Stream, path);
    addToBatch(entry, 1.0f);
}

void Feed::failure(std::string_view path, int error) {
    Entry& entry = newEntry(Entry::Kind::Failure, path);
    entry.error = error;
    addToBatch(entry, 0.0f);
}

// addToBatch() looks at the clock only when an entry comes, so directories that add none would
// otherwise leave a waiting batch unpublished.
void Feed::directoryDone() {
    if (batchFiles_ != 0 && std::chrono::steady_clock::now() - batchSince_ >= batchWait) {
        publishBatch();
    }
}

void Feed::addToBatch(Entry& entry, float units) {
    if (batchFiles_ == 0) {
        // The wait is timed from the batch's first entry, not from the last publishing.
        batchSince_ = std::chrono::steady_clock::now();
    }
    entry.units = units;
    batchUnits_ += units;
    ++batchFiles_;
    if (batchFiles_ >= batchFiles || batchBytes_ >= batchBytes ||
        std::chrono::steady_clock::now() - batchSince_ >= batchWait) {
        publishBatch();
    }
}

// Gives the entries from batchFirst_ up to the fill point one shared child, then publishes them.
// Entries of 1, 2 and 0 units make a child of 3, which the first two hold; the third, such as a
// note, gets no progress. A batch of notes alone adds no child.
void Feed::publishBatch() {
    const std::uint64_t end = window_.filled();
    if (end == batchFirst_) {
        return;
    }
    if (batchUnits_ > 0.0f) {
        const std::shared_ptr<ProgressTree::MxProgress> child = tree_.addChild(batchUnits_);
        for (std::uint64_t sequence = batchFirst_; sequence < end; ++sequence) {
            Entry& entry = window_.at(sequence);
            if (entry.units > 0.0f) {
                entry.progress = child;
            }
        }
    }
    // Comes after the loop, as an entry must hold its progress before others can see it.
    window_.publish();
    batchFirst_ = end;
    batchFiles_ = 0;
    batchBytes_ = 0;
    batchUnits_ = 0.0f;
}

void Feed::finish() {
    publishBatch();
    // The display takes the root's total as final once the walk is done, so the last batch's child
    // has to be in the tree by then.
    tally_.walkDone();
    window_.close();
}

}  // namespace Sha256Tree
