// SPDX-License-Identifier: Apache-2.0
#include "Rate.h"

namespace Sha256Tree {

Rate::Rate(double seconds, double minimumSeconds)
    : seconds_(seconds), minimumSeconds_(minimumSeconds) {}

void Rate::add(double time, double count) {
    samples_.push_back({time, count});
    // Keep one sample at or before the window's start, so that the window
    // spans all of its time.
    while (samples_.size() > 2 && samples_[1].time <= time - seconds_) {
        samples_.pop_front();
    }
}

std::optional<double> Rate::perSecond() const {
    if (samples_.size() < 2) {
        return std::nullopt;
    }
    const Sample& first = samples_.front();
    const Sample& last = samples_.back();
    const double span = last.time - first.time;
    if (span < minimumSeconds_) {
        return std::nullopt;
    }
    return (last.count - first.count) / span;
}

}  // namespace Sha256Tree
