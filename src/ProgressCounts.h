// A progress's completed count and total, kept in one 16-byte word so that a
// change and the completion it decides see one total, as they would under a
// lock, at the cost of one compare-exchange.
//
// The completed count is a double: every sum of floats whose exponents lie
// within 29 bits of each other is exact in it, whole units up to 2^53
// included, so no increment is absorbed as it would be by a float above
// 2^24. Reads round it once to float. The total is the float it was given.
//
// Where the processor has a 16-byte compare-exchange (x86-64 with cmpxchg16b,
// every aarch64), the word is lock-free; elsewhere, or when
// TVRN_MX_FOUNDATION_LOCKED_COUNTS is defined, it sits beside a 4-byte lock
// in the same 16 bytes. MxFoundationPartsTest tests both.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#if defined(__GCC_HAVE_SYNC_COMPARE_AND_SWAP_16) && !defined(TVRN_MX_FOUNDATION_LOCKED_COUNTS)
#define TVRN_MX_FOUNDATION_LOCK_FREE_COUNTS 1
#else
#include <mutex>
#include <shared_mutex>

#include "ObserverListLock.h"
#endif

namespace Tavrin::Meridane::Foundation::Detail {

class ProgressCounts {
public:
    // The counts at one moment.
    struct Value {
        double completed;
        float total;

        // The completed count as callers read it: rounded once to float.
        float completedAsRead() const { return static_cast<float>(completed); }
        // Whether the count, as read, is at or past the total, so that a
        // count that reads as its total is complete.
        bool reached() const { return completedAsRead() >= total; }
    };

    // An effective change of the completed count, as one step saw it: the
    // count right before it and right after it, and the total.
    struct Change {
        double before;
        double after;
        float total;

        float afterAsRead() const { return static_cast<float>(after); }
        // Whether the count, as read right after, is at or past the total.
        bool reached() const { return afterAsRead() >= total; }
    };

    explicit ProgressCounts(float total) { store({0.0, total}); }
    ProgressCounts(const ProgressCounts&) = delete;
    ProgressCounts& operator=(const ProgressCounts&) = delete;

    // Both counts, as one step saw them.
    Value load() const;
    // One count alone, which needs no agreement with the other.
    double completed() const;
    float total() const;

    // Adds `delta` (> 0, or NaN) to the completed count.
    Change add(double delta) {
        return *update([delta](Value value) -> std::optional<Value> {
            return Value{value.completed + delta, value.total};
        });
    }

    // Moves the completed count forward to `completed`, never back: nothing
    // when the count is already there or beyond (NaN aside: a NaN count is
    // replaced by any value).
    std::optional<Change> advanceTo(double completed) {
        return update([completed](Value value) -> std::optional<Value> {
            if (value.completed >= completed) {
                return std::nullopt;
            }
            return Value{completed, value.total};
        });
    }

    // Replaces the total; values <= 0 are ignored.
    void setTotal(float total) {
        if (total <= 0.0f) {
            return;
        }
        update([total](Value value) -> std::optional<Value> {
            return Value{value.completed, total};
        });
    }

    // Raises the total to `sum` if that is greater than the total and than 0.
    void growTotalTo(float sum) {
        update([sum](Value value) -> std::optional<Value> {
            if (!(sum > value.total && sum > 0.0f)) {
                return std::nullopt;
            }
            return Value{value.completed, sum};
        });
    }

private:
    // The one update path of the word: `modify` maps the current value to the
    // new one, or to nothing to leave it. On a lost race the value is read
    // again and `modify` applied again, so no concurrent change is ever
    // lost. Returns the change, if `modify` made one.
    template <typename Modify>
    std::optional<Change> update(Modify modify);

    void store(Value value);

#ifdef TVRN_MX_FOUNDATION_LOCK_FREE_COUNTS
    // The word as two halves in memory, so that each count can be read alone
    // with an ordinary 8-byte atomic load; a change replaces both at once.
    struct Halves {
        std::uint64_t completed;
        std::uint64_t total;  // the float's bits in the low half, zero above
    };
    // A GNU extension, as the compare-exchange that takes it is.
    __extension__ typedef unsigned __int128 Word;

    static Word pack(Value value) {
        Halves halves{0, 0};
        std::memcpy(&halves.completed, &value.completed, sizeof value.completed);
        std::uint32_t totalBits = 0;
        std::memcpy(&totalBits, &value.total, sizeof totalBits);
        halves.total = totalBits;
        Word word = 0;
        std::memcpy(&word, &halves, sizeof word);
        return word;
    }
    static Value unpack(Word word) {
        Halves halves{0, 0};
        std::memcpy(&halves, &word, sizeof word);
        Value value{0.0, 0.0f};
        std::memcpy(&value.completed, &halves.completed, sizeof value.completed);
        const auto totalBits = static_cast<std::uint32_t>(halves.total);
        std::memcpy(&value.total, &totalBits, sizeof value.total);
        return value;
    }

    Word* word() const { return reinterpret_cast<Word*>(&halves_); }
    // A guess at the word from its two halves, read one after the other: it
    // may mix two values, which the compare-exchange that follows catches.
    Word guess() const {
        Halves halves{__atomic_load_n(&halves_.completed, __ATOMIC_RELAXED),
                      __atomic_load_n(&halves_.total, __ATOMIC_RELAXED)};
        Word guessed = 0;
        std::memcpy(&guessed, &halves, sizeof guessed);
        return guessed;
    }
    // Replaces `expected` with `desired` if the word holds it; either way
    // returns what the word held. A full barrier, as every change is.
    Word compareExchange(Word expected, Word desired) const {
        return __sync_val_compare_and_swap(word(), expected, desired);
    }

    alignas(16) mutable Halves halves_{0, 0};
#else
    double completed_ = 0.0;
    float total_ = 0.0f;
    mutable ObserverListLock lock_;
#endif
};

#ifdef TVRN_MX_FOUNDATION_LOCK_FREE_COUNTS

inline void ProgressCounts::store(Value value) {
    const Word packed = pack(value);
    std::memcpy(&halves_, &packed, sizeof packed);
}

inline ProgressCounts::Value ProgressCounts::load() const {
    // A compare-exchange that leaves the word as it is reads both halves in
    // one step.
    const Word guessed = guess();
    return unpack(compareExchange(guessed, guessed));
}

inline double ProgressCounts::completed() const {
    // acquire: pairs with the change that stored the count, so a reader that
    // sees a count also sees what its changer did before.
    const std::uint64_t bits = __atomic_load_n(&halves_.completed, __ATOMIC_ACQUIRE);
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline float ProgressCounts::total() const {
    // acquire: as completed().
    const auto bits = static_cast<std::uint32_t>(__atomic_load_n(&halves_.total, __ATOMIC_ACQUIRE));
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

template <typename Modify>
std::optional<ProgressCounts::Change> ProgressCounts::update(Modify modify) {
    Word expected = guess();
    for (;;) {
        const Value before = unpack(expected);
        const std::optional<Value> after = modify(before);
        // Leaving the word as it is still confirms the guess, which may have
        // mixed two values.
        const Word desired = after ? pack(*after) : expected;
        const Word held = compareExchange(expected, desired);
        if (held == expected) {
            if (!after) {
                return std::nullopt;
            }
            return Change{before.completed, after->completed, after->total};
        }
        expected = held;
    }
}

#else

inline void ProgressCounts::store(Value value) {
    completed_ = value.completed;
    total_ = value.total;
}

inline ProgressCounts::Value ProgressCounts::load() const {
    const std::shared_lock readLock(lock_);
    return {completed_, total_};
}

inline double ProgressCounts::completed() const { return load().completed; }

inline float ProgressCounts::total() const { return load().total; }

template <typename Modify>
std::optional<ProgressCounts::Change> ProgressCounts::update(Modify modify) {
    const std::unique_lock writeLock(lock_);
    const Value before{completed_, total_};
    const std::optional<Value> after = modify(before);
    if (!after) {
        return std::nullopt;
    }
    store(*after);
    return Change{before.completed, after->completed, after->total};
}

#endif

}  // namespace Tavrin::Meridane::Foundation::Detail
