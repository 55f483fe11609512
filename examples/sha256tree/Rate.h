// SPDX-License-Identifier: Apache-2.0
// A rate smoothed over the last few seconds, for "1.4 GiB/s" and "12s left".
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

namespace Sha256Tree {

/// The slope of a growing count over a sliding window of time.
///
/// Fed a sample per frame. The rate is the count gained over the window
/// divided by its time: a run's first instants (threads starting, the first
/// directories read) weigh nothing once they leave the window, and one slow
/// file moves the figure by its share of the window only. Not thread-safe:
/// the display's thread owns it.
class Rate {
public:
    /// A window of `seconds`; no rate until samples span `minimumSeconds`.
    Rate(double seconds, double minimumSeconds);

    /// Records `count` at `time` (seconds, never decreasing).
    void add(double time, double count);

    /// Returns the count per second over the window, once it spans enough.
    std::optional<double> perSecond() const;

    /// Forgets every sample: the next ones start a new window.
    void reset() { samples_.clear(); }

private:
    struct Sample {
        double time;
        double count;
    };
    const double seconds_;
    const double minimumSeconds_;
    std::deque<Sample> samples_;
};

}  // namespace Sha256Tree
