// A progress's completed count and total, packed into one atomic word so that
// a change and the completion it decides see one total, as they would under
// a lock, at the cost of one compare-exchange.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

namespace Tavrin::Meridane::Foundation::Detail {

class ProgressCounts {
public:
    struct Value {
        float completed;
        float total;
    };
    // An effective advance of the completed count.
    struct Advance {
        float delta;   // what is reported: the growth
        bool reached;  // whether the count is now at or past the total
    };

    explicit ProgressCounts(float total) : word_(pack({0.0f, total})) {}

    Value load() const { return unpack(word_.load()); }

    // The completed count right after an addition, and whether it is at or
    // past the total read in the same step.
    struct Sum {
        float completed;
        bool reached;
    };

    // Adds `delta` (> 0, or NaN) to the completed count.
    Sum add(float delta) {
        const std::optional<Value> after = update([delta](Value value) -> std::optional<Value> {
                                               return Value{value.completed + delta, value.total};
                                           }).second;
        return {after->completed, after->completed >= after->total};
    }

    // Moves the completed count forward to `completed`, never back: nothing
    // when the count is already there or beyond. The growth is computed in
    // single precision from the count replaced.
    std::optional<Advance> advanceTo(float completed) {
        const auto [before, after] = update([completed](Value value) -> std::optional<Value> {
            if (value.completed >= completed) {
                return std::nullopt;
            }
            return Value{completed, value.total};
        });
        if (!after) {
            return std::nullopt;
        }
        return Advance{completed - before.completed, completed >= before.total};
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
    // The one compare-exchange loop on the word: `modify` maps the current
    // value to the new one, or to nothing to leave it. On a lost race the
    // value is reloaded and `modify` applied again, so no concurrent change
    // is ever lost. Returns the value replaced and the new one, if any.
    template <typename Modify>
    std::pair<Value, std::optional<Value>> update(Modify modify) {
        std::uint64_t word = word_.load();
        for (;;) {
            const Value before = unpack(word);
            const std::optional<Value> after = modify(before);
            if (!after || word_.compare_exchange_weak(word, pack(*after))) {
                return std::make_pair(before, after);
            }
        }
    }

    static std::uint64_t pack(Value value) {
        static_assert(sizeof(Value) == sizeof(std::uint64_t));
        std::uint64_t word = 0;
        std::memcpy(&word, &value, sizeof word);
        return word;
    }
    static Value unpack(std::uint64_t word) {
        Value value{};
        std::memcpy(&value, &word, sizeof word);
        return value;
    }

    std::atomic<std::uint64_t> word_;
};

}  // namespace Tavrin::Meridane::Foundation::Detail
