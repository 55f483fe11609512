// SPDX-License-Identifier: Apache-2.0
#include "Display.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include <unistd.h>

#include "ProgressTree.h"
#include "Terminal.h"
#include "Text.h"

namespace Sha256Tree {

namespace {

// A big file gets its own line once it has been hashed this long: one done
// within a frame or two would only flicker.
constexpr double childLineAfterSeconds = 0.3;
// A terminal narrower than this shows the root's line alone. It counts the
// terminal's own columns: the lines use one less (Terminal::columns()).
constexpr std::size_t childLinesFromWidth = 40;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string percentOf(double fraction) {
    const int percent = std::clamp(static_cast<int>(std::floor(fraction * 100.0)), 0, 100);
    return std::to_string(percent) + "%";
}

std::string gauge(double fraction, std::size_t cells) {
    const auto filled =
        static_cast<std::size_t>(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(cells));
    return "[" + std::string(filled, '#') + std::string(cells - filled, '.') + "]";
}

// A field of a line, and its rank: while the line is too wide for the
// terminal, the field of the highest rank left is dropped. Every field is
// ASCII, so a byte is a column.
struct Field {
    std::string text;
    int rank;
};

std::string joinFitting(std::vector<Field> fields, std::size_t columns) {
    const auto width = [&fields] {
        std::size_t total = 0;
        for (const Field& field : fields) {
            total += field.text.size();
        }
        return total + (fields.empty() ? 0 : 2 * (fields.size() - 1));
    };
    while (!fields.empty() && width() > columns) {
        auto leastNeeded = fields.begin();
        for (auto field = fields.begin(); field != fields.end(); ++field) {
            if (field->rank >= leastNeeded->rank) {
                leastNeeded = field;
            }
        }
        fields.erase(leastNeeded);
    }
    std::string line;
    for (const Field& field : fields) {
        if (!line.empty()) {
            line += ", ";
        }
        line += field.text;
    }
    return line;
}

// The gauge's cells on a line of `columns`: a quarter of it, 10 to 30, or
// none below 10. It depends on the width alone, so that the gauge keeps its
// size as the text beside it grows and shrinks, and the line never jitters.
std::size_t gaugeCells(std::size_t columns) {
    constexpr std::size_t minimumCells = 10;
    constexpr std::size_t maximumCells = 30;
    const std::size_t cells = std::min(maximumCells, columns / 4);
    return cells >= minimumCells ? cells : 0;
}

// A gauge in front if one fits (gaugeCells()), then the head of the line
// ("58%"), then as many fields as fit in the rest.
std::string composeLine(const std::string& head, std::vector<Field> fields,
                        std::optional<double> gaugeFraction, std::size_t columns) {
    std::string line;
    if (gaugeFraction) {
        const std::size_t cells = gaugeCells(columns);
        if (cells != 0) {
            line = gauge(*gaugeFraction, cells) + " ";
        }
    }
    line += head.substr(0, columns - std::min(columns, line.size()));
    if (line.size() + 1 < columns) {
        const std::string rest = joinFitting(std::move(fields), columns - line.size() - 1);
        if (!rest.empty()) {
            line += " " + rest;
        }
    }
    return line;
}

std::string filesText(std::uint64_t done, std::uint64_t of, bool growing) {
    return std::to_string(done) + " of " + std::to_string(of) + (growing ? "+" : "") +
           (of == 1 && !growing ? " file" : " files");
}

std::string childLine(const BigFile& file, std::size_t columns) {
    const double fraction =
        std::clamp(static_cast<double>(file.progress->getFractionCompleted()), 0.0, 1.0);
    std::string head = "  " + percentOf(fraction);
    std::string bar = " " + gauge(fraction, 10);
    std::string bytes = " " + humanBytes(fraction * static_cast<double>(file.size)) + " of " +
                        humanBytes(static_cast<double>(file.size));
    // The name takes what is left, and wants some room: the gauge goes
    // first, then the sizes.
    constexpr std::size_t nameWants = 16;
    if (head.size() + bar.size() + bytes.size() + 2 + nameWants > columns) {
        bar.clear();
    }
    if (head.size() + bytes.size() + 2 + nameWants > columns) {
        bytes.clear();
    }
    std::string line = head + bar + bytes;
    if (line.size() >= columns) {
        return line.substr(0, columns);
    }
    const std::size_t room = columns - line.size();
    if (room > 2) {
        const std::string name = terminalText(file.path, room - 2);
        if (!name.empty()) {
            line += "  " + name;
        }
    }
    return line;
}

// The units done: the tree's, and those the workers found in files whose
// sizes were left to them.
double completedOf(ProgressTree::MxProgress& root, const Tally& tally) {
    return root.getCompletedUnitCount() + static_cast<double>(tally.lateUnits());
}

// Whether the lists' totals, summed ahead, stand for the run's: until the
// reader is through in check mode, and to the end if the sizes come late.
bool listedStands(const Tally& tally, const Tally::Listed& listed, bool walking) {
    return listed.known && (walking || tally.sizesLate());
}

// The units of the whole run: the root's total once the walk is over, or
// before that in check mode, the lists' as summed ahead; 0 if not known yet.
double totalOf(ProgressTree::MxProgress& root, const Tally& tally) {
    const double tree =
        static_cast<double>(root.getTotalUnitCount()) + static_cast<double>(tally.lateUnits());
    const Tally::Listed listed = tally.listedTotals();
    const bool walking = tally.walking();
    if (listedStands(tally, listed, walking)) {
        return std::max(listed.units, tree);
    }
    return walking ? 0.0 : tree;
}

// The fraction done, if the whole is known.
std::optional<double> fractionOf(ProgressTree::MxProgress& root, const Tally& tally) {
    const double total = totalOf(root, tally);
    if (total <= 0.0) {
        return tally.walking() ? std::nullopt : std::optional<double>(0.0);
    }
    return std::min(1.0, completedOf(root, tally) / total);
}

}  // namespace

RootObserver::RootObserver(ProgressMode mode, Tally& tally) : mode_(mode), tally_(tally) {}

void RootObserver::progressUpdated(const std::shared_ptr<MxProgress>& root, float /*delta*/) {
    if (mode_ == ProgressMode::Bar) {
        // A load first: the line stays shared among the workers' caches
        // until the display clears the flag, once a frame.
        if (!advanced_.load(std::memory_order_relaxed)) {
            advanced_.store(true, std::memory_order_relaxed);
        }
        return;
    }
    if (mode_ != ProgressMode::Plain) {
        return;
    }
    const std::optional<double> fraction = fractionOf(*root, tally_);
    if (!fraction) {
        // A tenth of a total still growing means nothing yet.
        return;
    }
    // 100% is printPlainEnd's, once everything is written.
    const int tenths = std::min(9, static_cast<int>(std::floor(*fraction * 10.0)));
    int printed = printedTenths_.load(std::memory_order_relaxed);
    while (tenths > printed) {
        if (printedTenths_.compare_exchange_weak(printed, tenths)) {
            printPlain(*root, false);
            return;
        }
    }
}

void RootObserver::progressCompleted(const std::shared_ptr<MxProgress>& /*root*/) {}

void RootObserver::printPlainEnd(MxProgress& root) { printPlain(root, true); }

void RootObserver::printPlain(MxProgress& root, bool end) {
    Tally::Totals totals = tally_.totals();
    const Tally::Listed listed = tally_.listedTotals();
    if (!end && listedStands(tally_, listed, totals.walking)) {
        totals.filesFound = listed.files;
        totals.bytesFound = listed.bytes;
    }
    const double seconds = secondsSince(tally_.start());
    const double fraction = end ? 1.0 : fractionOf(root, tally_).value_or(0.0);
    if (!end && fraction >= 1.0) {
        // Done but not yet written: 100% is the end's line alone.
        return;
    }
    const double bytesDone =
        end ? static_cast<double>(totals.bytesFound) : static_cast<double>(totals.bytesHashed);
    std::string line = std::string(programName) + ": " + percentOf(fraction) + " " +
                       humanBytes(bytesDone) + " of " +
                       humanBytes(static_cast<double>(totals.bytesFound)) + ", " +
                       humanBytes(seconds > 0.0 ? bytesDone / seconds : 0.0) + "/s, ";
    if (end) {
        line += "done in " + humanDuration(seconds);
    } else {
        // The average since the start: plain lines are few and far apart.
        const double completed = completedOf(root, tally_);
        const double remaining = totalOf(root, tally_) - completed;
        line += completed > 0.0 ? humanDuration(remaining * seconds / completed) + " left"
                                : std::string("starting");
    }
    line += ", " +
            filesText(end ? totals.filesFound : totals.filesHashed, totals.filesFound, false) +
            "\n";
    static_cast<void>(writeAll(STDERR_FILENO, line));
}

BarDisplay::BarDisplay(Terminal& terminal, Tally& tally, std::shared_ptr<MxProgress> root,
                       RootObserver& observer)
    : terminal_(terminal),
      tally_(tally),
      root_(std::move(root)),
      observer_(observer),
      bytesRate_(3.0, 0.4),
      // Time left is the units left over the units' rate of the last five
      // seconds, measured from the end of the walk: until then the hashing
      // waits on the walk, which runs at its own pace (a million tiny files
      // walk at a third of their hashing speed). 0.4 s of samples are
      // enough for a first estimate within a few percent of the time then
      // left, as the benchmark measures.
      unitsRate_(5.0, 0.4) {}

void BarDisplay::frame() {
    const double seconds = secondsSince(tally_.start());
    const Tally::Totals totals = tally_.totals();
    if (walking_ && !totals.walking) {
        // The total is final from now on: time the rest afresh, as the walk
        // no longer shares the machine with the hashing.
        walking_ = false;
        unitsRate_.reset();
    }
    bytesRate_.add(seconds, static_cast<double>(totals.bytesHashed));
    unitsRate_.add(seconds, completedOf(*root_, tally_));
    // Units found late advance nothing in the tree: they count apart.
    const std::uint64_t late = tally_.lateUnits();
    const bool advanced = observer_.takeAdvanced() || late != lastLate_;
    lastLate_ = late;
    // Nothing moved: the counts on screen are right, but the rate and time
    // left age, so draw a second apart all the same.
    if (!advanced && totals.filesFound == lastFound_ && seconds - lastDraw_ < 1.0) {
        return;
    }
    lastDraw_ = seconds;
    lastFound_ = totals.filesFound;
    const auto columns = static_cast<std::size_t>(terminal_.columns());
    std::vector<std::string> lines{rootLine(totals, seconds, columns)};
    if (terminal_.isTerminal() && columns + 1 >= childLinesFromWidth) {
        for (const BigFile& file : tally_.bigFiles()) {
            if (file.seconds >= childLineAfterSeconds &&
                lines.size() < static_cast<std::size_t>(terminal_.rows())) {
                lines.push_back(childLine(file, columns));
            }
        }
    }
    terminal_.draw(lines);
}

void BarDisplay::redraw() { lastDraw_ = -1.0; }

void BarDisplay::finish() {
    const Tally::Totals totals = tally_.totals();
    const double seconds = secondsSince(tally_.start());
    terminal_.finish(summaryLine(totals, seconds, static_cast<std::size_t>(terminal_.columns())));
}

std::string BarDisplay::rootLine(const Tally::Totals& totals, double /*seconds*/,
                                 std::size_t columns) {
    const std::optional<double> bytesPerSecond = bytesRate_.perSecond();
    const std::string rate = bytesPerSecond ? humanBytes(*bytesPerSecond) + "/s" : std::string();
    const Tally::Listed listed = tally_.listedTotals();
    if (totals.walking && !listed.known) {
        // The totals grow as the walk goes: no percent or time left yet.
        std::vector<Field> fields{
            {filesText(totals.filesHashed, totals.filesFound, true), 0},
            {humanBytes(static_cast<double>(totals.bytesHashed)) + " of " +
                 humanBytes(static_cast<double>(totals.bytesFound)) + "+",
             1},
        };
        if (!rate.empty()) {
            fields.push_back({rate, 2});
        }
        return composeLine("walking:", std::move(fields), std::nullopt, columns);
    }
    // Check mode's lists summed ahead: the whole is known before the
    // reader has got through it.
    const bool listedOnes = listedStands(tally_, listed, totals.walking);
    const std::uint64_t filesFound = listedOnes ? listed.files : totals.filesFound;
    const std::uint64_t bytesFound = listedOnes ? listed.bytes : totals.bytesFound;
    const double completed = completedOf(*root_, tally_);
    const double total = totalOf(*root_, tally_);
    double fraction = total > 0.0 ? std::min(1.0, completed / total) : 0.0;
    if (listedOnes && tally_.sizesLate()) {
        // The lists' work is an estimate, which a big file that its sample
        // missed raises: the percent waits for the work done to catch up
        // rather than go back, while the bytes and the time left, which
        // people read as amounts, show the estimate as it now is.
        fraction = std::max(fraction, shownFraction_);
        shownFraction_ = fraction;
    }
    // The time left is what people look for: it goes last of all.
    std::vector<Field> fields{
        {humanBytes(static_cast<double>(totals.bytesHashed)) + " of " +
             humanBytes(static_cast<double>(bytesFound)),
         1},
        {filesText(totals.filesHashed, filesFound, false), 2},
    };
    if (!rate.empty()) {
        fields.push_back({rate, 3});
    }
    const std::optional<double> unitsPerSecond = unitsRate_.perSecond();
    if (unitsPerSecond && *unitsPerSecond > 0.0) {
        fields.push_back({humanDuration((total - completed) / *unitsPerSecond) + " left", 0});
    }
    return composeLine(percentOf(fraction), std::move(fields), fraction, columns);
}

std::string BarDisplay::summaryLine(const Tally::Totals& totals, double seconds,
                                    std::size_t columns) {
    const auto bytes = static_cast<double>(totals.bytesFound);
    std::vector<Field> fields{
        {humanBytes(bytes), 1},
        {std::to_string(totals.filesFound) + (totals.filesFound == 1 ? " file" : " files"), 2},
        {humanBytes(seconds > 0.0 ? bytes / seconds : 0.0) + "/s", 3},
        {"done in " + humanDuration(seconds), 0},
    };
    return composeLine("100%", std::move(fields), std::nullopt, columns);
}

}  // namespace Sha256Tree
