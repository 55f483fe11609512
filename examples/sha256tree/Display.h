// SPDX-License-Identifier: Apache-2.0
// The display: an observer on the root of the progress tree, and the lines
// drawn from the root's counts and the tally, fitted to the terminal.
#pragma once

#include <TvrnMxFoundation/MxProgress.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Options.h"
#include "Rate.h"
#include "Tally.h"

namespace Sha256Tree {

class Terminal;

/// The application's observer on the root. Reports reach it on the workers'
/// threads, for every advance anywhere in the tree, so it only records: a
/// flag for the bar's thread, or, in plain mode, a line when the root passes
/// a tenth. It never makes one worker wait for another.
class RootObserver final : public Tavrin::Meridane::Foundation::MxProgressReporting {
public:
    using MxProgress = Tavrin::Meridane::Foundation::MxProgress;

    RootObserver(ProgressMode mode, Tally& tally);

    void progressUpdated(const std::shared_ptr<MxProgress>& root, float delta) override;
    void progressCompleted(const std::shared_ptr<MxProgress>& root) override;

    /// Whether the root advanced since the last call.
    bool takeAdvanced() { return advanced_.exchange(false, std::memory_order_relaxed); }

    /// Prints plain mode's last line, 100% and the run's time.
    void printPlainEnd(MxProgress& root);

private:
    void printPlain(MxProgress& root, bool end);

    const ProgressMode mode_;
    Tally& tally_;
    std::atomic<bool> advanced_{false};
    std::atomic<int> printedTenths_{0};
};

/// Draws the bar: a line for the root and one for each big file being
/// hashed, on the display's thread, once a frame.
class BarDisplay {
public:
    using MxProgress = Tavrin::Meridane::Foundation::MxProgress;

    BarDisplay(Terminal& terminal, Tally& tally, std::shared_ptr<MxProgress> root,
               RootObserver& observer);

    /// Draws the current state, if anything changed since the last frame
    /// (or a second went by: the rate and time left age).
    void frame();

    /// Makes the next frame draw, changed or not (the terminal was resized).
    void redraw();

    /// Replaces the status by the summary line.
    void finish();

private:
    std::string rootLine(const Tally::Totals& totals, double seconds, std::size_t columns);
    std::string summaryLine(const Tally::Totals& totals, double seconds, std::size_t columns);

    Terminal& terminal_;
    Tally& tally_;
    const std::shared_ptr<MxProgress> root_;
    RootObserver& observer_;
    Rate bytesRate_;
    Rate unitsRate_;
    bool walking_ = true;
    double lastDraw_ = -1.0;
    std::uint64_t lastFound_ = 0;
    std::uint64_t lastLate_ = 0;
    double shownFraction_ = 0.0;  // the highest percent drawn, as a fraction
};

}  // namespace Sha256Tree
