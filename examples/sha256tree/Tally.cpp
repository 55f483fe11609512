// SPDX-License-Identifier: Apache-2.0
#include "Tally.h"

#include "ProgressTree.h"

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

void Tally::listedSize(std::uint64_t bytes, std::uint64_t units) {
    WorkerTally::add(sampledFiles_, 1);
    WorkerTally::add(listedBytes_, bytes);
    WorkerTally::add(listedUnits_, units);
    if (bytes < ProgressTree::bigFileBytes) {
        WorkerTally::add(sampledSmallFiles_, 1);
        WorkerTally::add(sampledSmallBytes_, bytes);
        WorkerTally::add(sampledSmallUnits_, units);
    }
}

Tally::Listed Tally::listedTotals() const {
    Listed listed;
    // As in totals(): the flag first, so that known totals are final.
    listed.known = listedKnown_.load();
    listed.files = listedFiles_.load(std::memory_order_relaxed);
    const std::uint64_t sampled = sampledFiles_.load(std::memory_order_relaxed);
    listed.bytes = listedBytes_.load(std::memory_order_relaxed);
    listed.units = static_cast<double>(listedUnits_.load(std::memory_order_relaxed));
    if (!sizesLate_ || sampled >= listed.files) {
        return listed;
    }
    std::uint64_t filesOpened = 0;
    std::uint64_t bytesOpened = 0;
    std::uint64_t unitsOpened = 0;
    for (const WorkerTally& worker : workers_) {
        // The file count first: a worker adds a file's units before it
        // counts the file, so that these never miss a counted file's units.
        filesOpened += worker.filesOpened.load(std::memory_order_acquire);
        bytesOpened += worker.bytesOpened.load(std::memory_order_relaxed);
        unitsOpened += worker.unitsOpened.load(std::memory_order_relaxed);
    }
    // The workers open only listed files: once the lists are summed, at
    // least as many are left out of the sample as opened.
    const std::uint64_t unsampled = listed.files - sampled;
    const double rest = static_cast<double>(unsampled > filesOpened ? unsampled - filesOpened : 0);
    const auto small = static_cast<double>(sampledSmallFiles_.load(std::memory_order_relaxed));
    const double meanBytes =
        small > 0.0
            ? static_cast<double>(sampledSmallBytes_.load(std::memory_order_relaxed)) / small
            : 0.0;
    const double meanUnits =
        small > 0.0
            ? static_cast<double>(sampledSmallUnits_.load(std::memory_order_relaxed)) / small
            : 1.0;
    listed.bytes += bytesOpened + static_cast<std::uint64_t>(rest * meanBytes);
    listed.units += static_cast<double>(unitsOpened) + rest * meanUnits;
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
