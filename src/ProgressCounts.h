// SPDX-License-Identifier: Apache-2.0
// A progress's completed count and total, each in an atomic word of its own.
//
// The completed count is a double: every sum of floats whose exponents lie
// within 29 bits of each other is exact in it, whole units up to 2^53
// included, so no increment is absorbed as it would be by a float above
// 2^24. Reads round it once to float. The total is the float it was given,
// beside a count of its changes.
//
// A change of the completed count is one compare-exchange on its word, and
// is judged (complete or not, and its share in a parent) against the total
// as it stood when the change read the count: a change of the total made
// meanwhile on another thread counts as made just after it. One 16-byte
// word would order the two exactly, but its compare-exchange costs every
// report a quarter more on one or two levels (MxProgressBenchmark's leaf
// and parent), for a difference that only a change of the total racing a
// change of the count can show.
//
// Memory orders: every read acquires and every change releases, so that a
// thread that reads a count sees what the thread that changed it did before,
// as a lock guarding them would: MxProgress's header promises it, for
// callers that wait for isComplete() and then read what the workers
// produced. A first read ahead of a compare-exchange is relaxed: the
// compare-exchange checks it.
//
// The design as a whole, and how these pieces meet: docs/internals.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>

namespace Tavrin::Meridane::Foundation::Detail {

class ProgressCounts {
public:
    // Whether `completed`, as callers read it (rounded once to float), is at
    // or past `total`, so that a count that reads as its total is complete.
    // The one rule of completion, for every holder of counts.
    static bool reached(double completed, float total) {
        return static_cast<float>(completed) >= total;
    }

    // The counts at one moment.
    struct Value {
        double completed;
        float total;

        // The completed count as callers read it: rounded once to float.
        float completedAsRead() const { return static_cast<float>(completed); }
        bool reached() const { return ProgressCounts::reached(completed, total); }
    };

    // An effective change of the completed count: the count right before it
    // and right after it, and the total it is judged against.
    struct Change {
        double before;
        double after;
        float total;

        float afterAsRead() const { return static_cast<float>(after); }
        bool reached() const { return ProgressCounts::reached(after, total); }
    };

    explicit ProgressCounts(float total)
        : completed_(bitsOf(0.0)), total_(TotalWord{total, 0}.bits()) {}
    ProgressCounts(const ProgressCounts&) = delete;
    ProgressCounts& operator=(const ProgressCounts&) = delete;

    // Both counts as they stood together at one moment.
    Value load() const {
        // acquire, here and in every load: pairs with the change that stored
        // the value (see the header comment). The total is read on both sides
        // of the count: if neither it nor its count of changes moved, the two
        // stood together.
        for (std::uint64_t before = total_.load(std::memory_order_acquire);;) {
            const double completed = valueOf(completed_.load(std::memory_order_acquire));
            const std::uint64_t after = total_.load(std::memory_order_acquire);
            if (after == before) {
                return {completed, TotalWord::of(after).total};
            }
            before = after;
        }
    }
    // One count alone, which needs no agreement with the other.
    double completed() const { return valueOf(completed_.load(std::memory_order_acquire)); }
    float total() const { return TotalWord::of(total_.load(std::memory_order_acquire)).total; }

    // Adds `delta` (> 0, or NaN) to the completed count.
    Change add(double delta) {
        return *change(
            [delta](double completed) -> std::optional<double> { return completed + delta; });
    }

    // Moves the completed count forward to `completed`, never back: nothing
    // when the count is already there or beyond (NaN aside: a NaN count is
    // replaced by any value).
    std::optional<Change> advanceTo(double completed) {
        return change([completed](double current) -> std::optional<double> {
            if (current >= completed) {
                return std::nullopt;
            }
            return completed;
        });
    }

    // Replaces the total; values <= 0 are ignored.
    void setTotal(float total) {
        if (total <= 0.0f) {
            return;
        }
        changeTotal([total](float /*current*/) -> std::optional<float> { return total; });
    }

    // Raises the total to `sum` if that is greater than the total and than 0.
    void growTotalTo(float sum) {
        changeTotal([sum](float current) -> std::optional<float> {
            if (!(sum > current && sum > 0.0f)) {
                return std::nullopt;
            }
            return sum;
        });
    }

private:
    // The total and the number of times it changed, so that a reader can
    // tell that it did not change, even to the same value and back.
    struct TotalWord {
        float total;
        std::uint32_t changes;

        std::uint64_t bits() const {
            std::uint32_t totalBits = 0;
            std::memcpy(&totalBits, &total, sizeof totalBits);
            return (std::uint64_t{changes} << 32) | totalBits;
        }
        static TotalWord of(std::uint64_t bits) {
            TotalWord word{0.0f, static_cast<std::uint32_t>(bits >> 32)};
            const auto totalBits = static_cast<std::uint32_t>(bits);
            std::memcpy(&word.total, &totalBits, sizeof word.total);
            return word;
        }
    };

    // The one update path of the completed count: `modify` maps the count to
    // the new one, or to nothing to leave it. On a lost race the count is
    // read again and `modify` applied again, so no concurrent change is ever
    // lost. Returns the change, if `modify` made one.
    template <typename Modify>
    std::optional<Change> change(Modify modify) {
        // relaxed: a guess, which the compare-exchange checks.
        std::uint64_t expected = completed_.load(std::memory_order_relaxed);
        for (;;) {
            // Read with the count, from the cache line the count's load just
            // brought in: read after the compare-exchange instead, it would
            // cost a second trip for the line whenever other threads change
            // the count too (MxProgressBenchmark's fanin/N).
            const float total = this->total();
            const double before = valueOf(expected);
            const std::optional<double> after = modify(before);
            if (!after) {
                return std::nullopt;
            }
            // release: publishes what this thread did before the change to
            // the readers that see it. relaxed on failure: the count read
            // then is a new guess, as above.
            if (completed_.compare_exchange_weak(expected, bitsOf(*after),
                                                 std::memory_order_release,
                                                 std::memory_order_relaxed)) {
                return Change{before, *after, total};
            }
        }
    }

    // The one update path of the total, as change() is of the count.
    template <typename Modify>
    void changeTotal(Modify modify) {
        // relaxed: a guess, which the compare-exchange checks.
        std::uint64_t expected = total_.load(std::memory_order_relaxed);
        for (;;) {
            const TotalWord current = TotalWord::of(expected);
            const std::optional<float> total = modify(current.total);
            if (!total) {
                return;
            }
            // release: pairs with the acquire loads of the total.
            if (total_.compare_exchange_weak(
                    expected, TotalWord{*total, current.changes + 1}.bits(),
                    std::memory_order_release, std::memory_order_relaxed)) {
                return;
            }
        }
    }

    static std::uint64_t bitsOf(double value) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        return bits;
    }
    static double valueOf(std::uint64_t bits) {
        double value = 0.0;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    std::atomic<std::uint64_t> completed_;
    std::atomic<std::uint64_t> total_;
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free &&
                  sizeof(ProgressCounts) == 2 * sizeof(std::uint64_t),
              "the counts are two lock-free words");

}  // namespace Tavrin::Meridane::Foundation::Detail
