// SPDX-License-Identifier: Apache-2.0
// Decodes its input into operations on a handful of progress objects and
// observers, runs each on the library and on the model, and compares every
// returned value, count, total and report after each step, bit for bit: the
// same float operations in the same order give the same bits. Any difference
// aborts with a description of it.
#include <TvrnMxFoundation/MxProgress.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ProgressModel.h"

namespace Tavrin::Meridane::Foundation {
namespace {

using Model::ProgressModel;
using Model::Report;

constexpr std::size_t progressCount = 6;
constexpr std::size_t observerCount = 4;
constexpr int maxSteps = 256;

[[noreturn]] void mismatch(const std::string& what) {
    std::fprintf(stderr, "library and model differ: %s\n", what.c_str());
    std::abort();
}

// Bit for bit, except that any two NaNs match: which operand's NaN an
// operation passes on, and with which sign, is not fixed by IEEE 754, and the
// compiler may swap the operands of a product.
std::uint32_t bitsOf(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

bool sameBits(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || bitsOf(a) == bitsOf(b);
}

// TVRN_MX_FOUNDATION_FUZZ_TRACE=1 prints each operation, to follow a failing
// input. Read once, before anything runs.
const bool tracing =
    std::getenv("TVRN_MX_FOUNDATION_FUZZ_TRACE") != nullptr;  // NOLINT(concurrency-mt-unsafe)

void expectSame(float library, float model, const std::string& what) {
    if (!sameBits(library, model)) {
        mismatch(what + ": library " + std::to_string(library) + ", model " +
                 std::to_string(model));
    }
}

// Reads the input: bytes for choices, floats mostly from a table of values
// where the rules have edges, sometimes raw.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool more() const { return position_ < size_; }
    std::uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
    float value() {
        const float chosen = choose();
        if (tracing) {
            std::fprintf(stderr, "  value %a\n", static_cast<double>(chosen));
        }
        return chosen;
    }

private:
    float choose() {
        const std::uint8_t choice = byte();
        if (choice < 224) {
            return table[choice % table.size()];
        }
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) {
            bits = (bits << 8u) | byte();
        }
        float raw = 0.0f;
        std::memcpy(&raw, &bits, sizeof raw);
        return raw;
    }

    static constexpr float infinity = std::numeric_limits<float>::infinity();
    static constexpr std::array<float, 32> table{0.0f,
                                                 -0.0f,
                                                 1.0f,
                                                 -1.0f,
                                                 2.0f,
                                                 0.5f,
                                                 0.25f,
                                                 3.0f,
                                                 4.0f,
                                                 7.0f,
                                                 10.0f,
                                                 0.1f,
                                                 1.0f / 3.0f,
                                                 100.0f,
                                                 1000.0f,
                                                 16777216.0f,
                                                 16777218.0f,
                                                 8388608.0f,
                                                 1.0e30f,
                                                 3.4e38f,
                                                 infinity,
                                                 -infinity,
                                                 std::numeric_limits<float>::quiet_NaN(),
                                                 -std::numeric_limits<float>::quiet_NaN(),
                                                 1.0e-45f,
                                                 1.0e-38f,
                                                 1.5f,
                                                 2.5f,
                                                 6.0f,
                                                 8.0f,
                                                 16.0f,
                                                 0.125f};

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

// Logs reports into a log the harness keeps, so that it outlives the
// observer; progress objects are named by their model ids.
class LoggingObserver final : public MxProgressReporting {
public:
    LoggingObserver(std::vector<Report>& log, const std::map<const MxProgress*, int>& ids)
        : log_(log), ids_(ids) {}

    void progressUpdated(const std::shared_ptr<MxProgress>& progress, float delta) override {
        log_.push_back({Report::Kind::Updated, idOf(progress), delta});
    }
    void progressCompleted(const std::shared_ptr<MxProgress>& progress) override {
        log_.push_back({Report::Kind::Completed, idOf(progress), 0.0f});
    }

private:
    int idOf(const std::shared_ptr<MxProgress>& progress) const {
        const auto found = ids_.find(progress.get());
        return found == ids_.end() ? -1 : found->second;
    }

    std::vector<Report>& log_;
    const std::map<const MxProgress*, int>& ids_;
};

class Harness {
public:
    void run(Input& input) {
        for (int step = 0; step < maxSteps && input.more(); ++step) {
            apply(input);
            compare();
        }
    }

private:
    struct ProgressSlot {
        std::shared_ptr<MxProgress> progress;
        int id = -1;
    };
    struct ObserverSlot {
        std::shared_ptr<LoggingObserver> observer;
        int id = -1;
    };

    void apply(Input& input) {
        const std::uint8_t operation = input.byte() % 14;
        ProgressSlot& slot = progressSlots_[input.byte() % progressSlots_.size()];
        const bool live = slot.progress != nullptr;
        if (tracing) {
            std::fprintf(stderr, "operation %d on progress %d\n", operation, slot.id);
        }
        switch (operation) {
            case 0:
                create(slot, input.value());
                break;
            case 1:
                if (live) {
                    destroy(slot);
                }
                break;
            case 2: {
                const float delta = input.value();
                if (live) {
                    expectSame(slot.progress->incrementCompletedUnitCount(delta),
                               model_.increment(slot.id, delta), "incrementCompletedUnitCount");
                }
                break;
            }
            case 3:
                if (live) {
                    expectSame(++*slot.progress, model_.preIncrement(slot.id), "prefix ++");
                }
                break;
            case 4:
                if (live) {
                    expectSame((*slot.progress)++, model_.postIncrement(slot.id), "postfix ++");
                }
                break;
            case 5: {
                const float delta = input.value();
                if (live) {
                    expectSame(*slot.progress += delta, model_.increment(slot.id, delta), "+=");
                }
                break;
            }
            case 6: {
                const float value = input.value();
                if (live) {
                    slot.progress->setCompletedUnitCount(value);
                    model_.setCompleted(slot.id, value);
                }
                break;
            }
            case 7: {
                const float value = input.value();
                if (live) {
                    slot.progress->setTotalUnitCount(value);
                    model_.setTotal(slot.id, value);
                }
                break;
            }
            case 8: {
                const std::size_t childChoice = input.byte() % (progressSlots_.size() + 1);
                const float pending = input.value();
                if (!live) {
                    break;
                }
                // One choice past the slots stands for an empty child.
                std::shared_ptr<MxProgress> child;
                int childId = -1;
                if (childChoice < progressSlots_.size() && progressSlots_[childChoice].progress) {
                    child = progressSlots_[childChoice].progress;
                    childId = progressSlots_[childChoice].id;
                } else if (childChoice < progressSlots_.size()) {
                    break;  // an empty slot: nothing to link
                }
                slot.progress->addChildWithPendingCount(child, pending);
                model_.addChild(slot.id, childId, pending);
                break;
            }
            case 9:
                createObserver(observerSlots_[input.byte() % observerSlots_.size()]);
                break;
            case 10: {
                ObserverSlot& observer = observerSlots_[input.byte() % observerSlots_.size()];
                if (observer.observer) {
                    observer.observer.reset();
                    model_.destroyObserver(observer.id);
                }
                break;
            }
            case 11: {
                ObserverSlot& observer = observerSlots_[input.byte() % observerSlots_.size()];
                if (live && observer.observer) {
                    slot.progress->addObserver(observer.observer);
                    model_.addObserver(slot.id, observer.id);
                }
                break;
            }
            case 12:
                if (live) {
                    slot.progress->removeAllObservers();
                    model_.removeAllObservers(slot.id);
                }
                break;
            default:
                if (live) {
                    slot.progress->removeExpiredObserver();
                    model_.removeExpiredObserver(slot.id);
                }
                break;
        }
    }

    void create(ProgressSlot& slot, float total) {
        if (slot.progress) {
            destroy(slot);
        }
        std::shared_ptr<MxProgress> made;
        try {
            made = std::make_shared<MxProgress>(total);
        } catch (const std::invalid_argument& error) {
            if (std::string(error.what()) != "totalUnitCount must be greater than 0.0") {
                mismatch(std::string("constructor message: ") + error.what());
            }
        }
        const int id = nextId_++;
        const bool accepted = model_.create(id, total);
        if (accepted != (made != nullptr)) {
            mismatch("constructor accepts total " + std::to_string(total) + ": library " +
                     std::to_string(made != nullptr) + ", model_ " + std::to_string(accepted));
        }
        if (made) {
            slot.progress = std::move(made);
            slot.id = id;
            ids_[slot.progress.get()] = id;
        }
    }

    void destroy(ProgressSlot& slot) {
        ids_.erase(slot.progress.get());
        slot.progress.reset();  // the only owner: destroys it
        model_.destroy(slot.id);
        slot.id = -1;
    }

    void createObserver(ObserverSlot& slot) {
        if (slot.observer) {
            slot.observer.reset();
            model_.destroyObserver(slot.id);
        }
        slot.id = nextId_++;
        slot.observer = std::make_shared<LoggingObserver>(logs_[slot.id], ids_);
        model_.createObserver(slot.id);
    }

    void compare() {
        for (const ProgressSlot& slot : progressSlots_) {
            if (!slot.progress) {
                continue;
            }
            const std::string name = "progress " + std::to_string(slot.id);
            const float completed = model_.completed(slot.id);
            const float total = model_.total(slot.id);
            expectSame(slot.progress->getCompletedUnitCount(), completed, name + " completed");
            expectSame(slot.progress->getTotalUnitCount(), total, name + " total");
            expectSame(slot.progress->getFractionCompleted(), model_.fraction(slot.id),
                       name + " fraction");
            if (slot.progress->isComplete() != model_.complete(slot.id)) {
                mismatch(name + " isComplete");
            }
        }
        for (const auto& [id, log] : logs_) {
            const std::vector<Report>& expected = model_.reports(id);
            if (log.size() != expected.size()) {
                mismatch("observer " + std::to_string(id) + " received " +
                         std::to_string(log.size()) + " reports, model_ " +
                         std::to_string(expected.size()));
            }
            for (std::size_t i = 0; i < log.size(); ++i) {
                if (log[i].kind != expected[i].kind || log[i].progress != expected[i].progress ||
                    !sameBits(log[i].delta, expected[i].delta)) {
                    mismatch("observer " + std::to_string(id) + " report " + std::to_string(i));
                }
            }
        }
    }

    ProgressModel model_;
    std::map<const MxProgress*, int> ids_;
    std::map<int, std::vector<Report>> logs_;
    // Observers hold references to `ids_` and `logs_`: declared after them, so
    // destroyed first.
    std::array<ProgressSlot, progressCount> progressSlots_;
    std::array<ObserverSlot, observerCount> observerSlots_;
    int nextId_ = 0;
};

}  // namespace
}  // namespace Tavrin::Meridane::Foundation

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Tavrin::Meridane::Foundation::Input input(data, size);
    Tavrin::Meridane::Foundation::Harness().run(input);
    return 0;
}
