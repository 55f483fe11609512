// SPDX-License-Identifier: Apache-2.0
#include "Tally.h"

#include <algorithm>

namespace Sha256Tree {

Tally::Tally(unsigned workers) : workers_(workers) {}

Tally::Totals Tally::totals() const {
    Totals totals;
    // Read the walk's state first: if it says the walk is over, the counts
    // found, read after, are final.
    totals.walking = walking_.load();
    totals.filesFound = filesFound_.load(std::memory_order_relaxed);
    totals.bytesFound = bytesFound_.load(std::memory_order_relaxed);
    for (const WorkerTally& worker : workers_) {
        totals.filesHashed += worker.files.load(std::memory_order_relaxed);
        totals.bytesHashed += worker.bytes.load(std::memory_order_relaxed);
        totals.bytesFound += worker.bytesSized.load(std::memory_order_relaxed);
    }
    return totals;
}

std::uint64_t Tally::lateUnits() const {
    std::uint64_t units = 0;
    for (const WorkerTally& worker : workers_) {
        units += worker.lateUnits.load(std::memory_order_relaxed);
    }
    return units;
}

Tally::Listed Tally::listedTotals() const {
    Listed listed;
    // As in totals(): the flag first, so that known totals are final.
    listed.known = listedKnown_.load();
    listed.files = listedFiles_.load(std::memory_order_relaxed);
    listed.bytes = listedBytes_.load(std::memory_order_relaxed);
    listed.units = static_cast<double>(listedUnits_.load(std::memory_order_relaxed));
    return listed;
}

std::vector<BigFile> Tally::bigFiles() {
    std::vector<BigFile> files;
    const auto now = std::chrono::steady_clock::now();
    for (WorkerTally& worker : workers_) {
        const std::lock_guard readLock(worker.lock);
        if (!worker.bigPath.empty()) {
            files.push_back({worker.bigPath, worker.bigProgress, worker.bigSize,
                             std::chrono::duration<double>(now - worker.bigSince).count(),
                             worker.bigSequence});
        }
    }
    std::sort(files.begin(), files.end(), [](const BigFile& left, const BigFile& right) {
        return left.sequence < right.sequence;
    });
    return files;
}

}  // namespace Sha256Tree
