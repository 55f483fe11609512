// SPDX-License-Identifier: Apache-2.0
#include "ProgressTree.h"

#include <algorithm>

namespace Sha256Tree {

namespace {

constexpr std::uint64_t unitBytes = 4096;

}  // namespace

float ProgressTree::unitsFor(std::uint64_t bytes) {
    return static_cast<float>(std::max<std::uint64_t>(1, (bytes + unitBytes - 1) / unitBytes));
}

float ProgressTree::wholeUnitsIn(std::uint64_t bytes) {
    const std::uint64_t units = bytes / unitBytes;
    return static_cast<float>(units);
}

// A total must be above 0; the first child's pending count replaces it, since
// the total grows to the sum of the pending counts once that is larger.
ProgressTree::ProgressTree() : root_(std::make_shared<MxProgress>(1.0f)) {}

std::shared_ptr<ProgressTree::MxProgress> ProgressTree::addChild(float units) {
    auto child = std::make_shared<MxProgress>(units);
    root_->addChildWithPendingCount(child, units);
    return child;
}

}  // namespace Sha256Tree
