// SPDX-License-Identifier: Apache-2.0
// Decodes its input into operations on a handful of progress objects and
// observers, runs each on the library and on the model, and compares every
// returned value, count, total and report after each step, bit for bit: the
// same float operations in the same order give the same bits. Any difference
// aborts with a description of it.
//
// Besides the counts and links, the operations take the paths where reports
// meet the caller's code: plain broadcasts on a progress's own list, direct
// and through its delegator; observers that throw, or call back into the
// progress objects while they hear a report; and progress objects made with
// plain new, which a std::shared_ptr or shared_from_this() adopts later.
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
#include <utility>
#include <vector>

#include "ProgressModel.h"

namespace Tavrin::Meridane::Foundation {
namespace {

using Model::ObserverFailure;
using Model::ProgressModel;
using Model::Reaction;
using Model::Report;

constexpr std::size_t progressCount = 6;
constexpr std::size_t observerCount = 4;
constexpr int maxSteps = 256;
// An operation byte below this picks one of the first operations, as it has
// since they were all there were, so the kept corpus still means what it
// did; one at or above it picks one of the later ones.
constexpr std::uint8_t laterOperations = 224;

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

// A progress whose reporting base's broadcasts the harness may call: they
// are for derived classes, as a progress's own reports are.
class BroadcastingProgress final : public MxProgress {
public:
    using MxProgress::MxProgress;

    void broadcastUpdate(const std::shared_ptr<MxProgress>& progress, float delta) {
        broadcast(&MxProgressReporting::progressUpdated, progress, delta);
    }
    void broadcastCompletion(const std::shared_ptr<MxProgress>& progress) {
        broadcast(&MxProgressReporting::progressCompleted, progress);
    }
    void delegateUpdate(std::shared_ptr<MxProgress> progress, float delta) {
        delegate(&MxProgressReporting::progressUpdated, std::move(progress), delta);
    }
    void delegateCompletion(std::shared_ptr<MxProgress> progress) {
        delegate(&MxProgressReporting::progressCompleted, std::move(progress));
    }
};

class Harness;

// Hands every report to the harness, which logs it and does what the
// observer's reaction says, as the model does for its own observer.
class FuzzObserver final : public MxProgressReporting {
public:
    FuzzObserver(Harness& harness, int id, const Reaction& reaction)
        : harness_(harness), id_(id), reaction_(reaction) {}

    void progressUpdated(const std::shared_ptr<MxProgress>& progress, float delta) override;
    void progressCompleted(const std::shared_ptr<MxProgress>& progress) override;

private:
    Harness& harness_;
    int id_;
    Reaction reaction_;
};

// What a change returned, or which observer's exception came out of it.
struct Outcome {
    float value = 0.0f;
    int thrower = -1;
};

template <typename Call>
Outcome outcomeOf(Call&& call) {
    try {
        return {call(), -1};
    } catch (const ObserverFailure& failure) {
        return {0.0f, failure.observer};
    }
}

class Harness {
public:
    void run(Input& input) {
        for (int step = 0; step < maxSteps && input.more(); ++step) {
            apply(input);
            compare();
        }
    }

    // A report reaching observer `observer`: logged, then reacted to.
    void hear(int observer, const Reaction& reaction, Report::Kind kind,
              const std::shared_ptr<MxProgress>& progress, float delta) {
        logs_[observer].push_back({kind, handedId(progress), delta});
        if (tracing) {
            std::fprintf(stderr, "  observer %d hears %s of progress %d, %a\n", observer,
                         kind == Report::Kind::Updated ? "an update" : "a completion",
                         logs_[observer].back().progress, static_cast<double>(delta));
        }
        if (Model::reactsTo(observer, reaction, kind, reactionsLeft_)) {
            react(observer, reaction);
        }
    }

private:
    struct ProgressSlot {
        // The owner, empty while nobody owns the progress; `unowned` holds
        // it meanwhile, for the harness to delete if nobody adopts it.
        std::shared_ptr<MxProgress> owner;
        std::unique_ptr<BroadcastingProgress> unowned;
        BroadcastingProgress* progress = nullptr;  // either way, while it lives
        int id = -1;
    };
    struct ObserverSlot {
        std::shared_ptr<FuzzObserver> observer;
        int id = -1;
    };

    // The id of a progress handed to an observer, -1 for an empty reference.
    // What an observer is handed shares the progress's owner: a report never
    // adopts a progress nobody owns, nor hands out a reference of its own.
    int handedId(const std::shared_ptr<MxProgress>& progress) const {
        if (!progress) {
            return -1;
        }
        for (const ProgressSlot& slot : progressSlots_) {
            if (slot.progress != progress.get()) {
                continue;
            }
            if (!slot.owner || slot.owner.owner_before(progress) ||
                progress.owner_before(slot.owner)) {
                mismatch("progress " + std::to_string(slot.id) +
                         " handed to an observer without its owner");
            }
            return slot.id;
        }
        mismatch("an observer was handed a progress the harness does not hold");
    }

    ProgressSlot* progressWithId(int id) {
        for (ProgressSlot& slot : progressSlots_) {
            if (slot.progress != nullptr && slot.id == id) {
                return &slot;
            }
        }
        return nullptr;
    }

    ObserverSlot* observerWithId(int id) {
        for (ObserverSlot& slot : observerSlots_) {
            if (slot.observer && slot.id == id) {
                return &slot;
            }
        }
        return nullptr;
    }

    // The library's side of Model::ProgressModel::react().
    void react(int observer, const Reaction& reaction) {
        ProgressSlot* target = progressWithId(reaction.progress);
        if (tracing) {
            std::fprintf(stderr, "  observer %d reacts (%d) on progress %d\n", observer,
                         static_cast<int>(reaction.kind), reaction.progress);
        }
        if (target == nullptr) {
            return;
        }
        BroadcastingProgress& progress = *target->progress;
        switch (reaction.kind) {
            case Reaction::Kind::Increment: {
                const float value = progress.incrementCompletedUnitCount(reaction.value);
                logs_[observer].push_back({Report::Kind::Reacted, reaction.progress, value});
                break;
            }
            case Reaction::Kind::SetCompleted:
                progress.setCompletedUnitCount(reaction.value);
                break;
            case Reaction::Kind::AddObserver:
                if (const ObserverSlot* other = observerWithId(reaction.other)) {
                    progress.addObserver(other->observer);
                }
                break;
            case Reaction::Kind::RemoveObserver:
                if (const ObserverSlot* other = observerWithId(reaction.other)) {
                    const std::size_t removed = progress.removeObserver(other->observer);
                    logs_[observer].push_back(
                        {Report::Kind::Reacted, reaction.progress, static_cast<float>(removed)});
                }
                break;
            case Reaction::Kind::RemoveAllObservers:
                progress.removeAllObservers();
                break;
            case Reaction::Kind::LinkChild: {
                const ProgressSlot* child = progressWithId(reaction.other);
                if (child != nullptr && child->owner) {
                    progress.addChildWithPendingCount(child->owner, reaction.value);
                }
                break;
            }
            default:
                break;
        }
    }

    // Runs a change on the library, then on the model: both throw the same
    // observer's exception, or both return the same value.
    template <typename Library, typename ModelCall>
    static void expectSameChange(Library&& library, ModelCall&& model, const char* what) {
        const Outcome fromLibrary = outcomeOf(library);
        const Outcome fromModel = outcomeOf(model);
        if (fromLibrary.thrower != fromModel.thrower) {
            mismatch(std::string(what) + ": the exception of observer " +
                     std::to_string(fromLibrary.thrower) + " came out of the library, of " +
                     std::to_string(fromModel.thrower) + " out of the model");
        }
        if (tracing && fromLibrary.thrower >= 0) {
            std::fprintf(stderr, "  the exception of observer %d came out\n", fromLibrary.thrower);
        }
        if (fromLibrary.thrower < 0) {
            expectSame(fromLibrary.value, fromModel.value, what);
        }
    }

    void apply(Input& input) {
        const std::uint8_t operation = input.byte();
        ProgressSlot& slot = progressSlots_[input.byte() % progressSlots_.size()];
        if (tracing) {
            std::fprintf(stderr, "operation %d on progress %d\n", operation, slot.id);
        }
        if (operation < laterOperations) {
            applyFirst(operation % 14, slot, input);
        } else {
            applyLater((operation - laterOperations) % 9, slot, input);
        }
    }

    void applyFirst(int operation, ProgressSlot& slot, Input& input) {
        const bool live = slot.progress != nullptr;
        switch (operation) {
            case 0:
                create(slot, input.value(), true);
                break;
            case 1:
                if (live) {
                    destroy(slot);
                }
                break;
            case 2: {
                const float delta = input.value();
                if (live) {
                    expectSameChange(
                        [&] { return slot.progress->incrementCompletedUnitCount(delta); },
                        [&] { return model_.increment(slot.id, delta); },
                        "incrementCompletedUnitCount");
                }
                break;
            }
            case 3:
                if (live) {
                    expectSameChange([&] { return ++*slot.progress; },
                                     [&] { return model_.preIncrement(slot.id); }, "prefix ++");
                }
                break;
            case 4:
                if (live) {
                    expectSameChange([&] { return (*slot.progress)++; },
                                     [&] { return model_.postIncrement(slot.id); }, "postfix ++");
                }
                break;
            case 5: {
                const float delta = input.value();
                if (live) {
                    expectSameChange([&] { return *slot.progress += delta; },
                                     [&] { return model_.increment(slot.id, delta); }, "+=");
                }
                break;
            }
            case 6: {
                const float value = input.value();
                if (live) {
                    expectSameChange(
                        [&] {
                            slot.progress->setCompletedUnitCount(value);
                            return 0.0f;
                        },
                        [&] {
                            model_.setCompleted(slot.id, value);
                            return 0.0f;
                        },
                        "setCompletedUnitCount");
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
                if (childChoice < progressSlots_.size()) {
                    const ProgressSlot& chosen = progressSlots_[childChoice];
                    if (!chosen.owner) {
                        break;  // an empty slot, or a progress nobody owns: nothing to link
                    }
                    child = chosen.owner;
                    childId = chosen.id;
                }
                slot.progress->addChildWithPendingCount(child, pending);
                model_.addChild(slot.id, childId, pending);
                break;
            }
            case 9:
                createObserver(observerSlots_[input.byte() % observerSlots_.size()], Reaction{});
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

    void applyLater(int operation, ProgressSlot& slot, Input& input) {
        const bool live = slot.progress != nullptr;
        switch (operation) {
            case 0:
                create(slot, input.value(), false);
                break;
            case 1:
                // A std::shared_ptr constructor takes it over, leaving its
                // observers to find the owner when they are next reported to.
                if (slot.unowned) {
                    slot.owner = std::shared_ptr<MxProgress>(slot.unowned.release());
                    model_.adopt(slot.id);
                }
                break;
            case 2:
                if (live) {
                    sharedFromThis(slot);
                }
                break;
            case 3:
            case 4:
            case 5:
            case 6:
                broadcastOn(operation, slot, input);
                break;
            case 7:
                createReactingObserver(input);
                break;
            default: {
                ObserverSlot& observer = observerSlots_[input.byte() % observerSlots_.size()];
                if (live && observer.observer) {
                    const std::size_t library = slot.progress->removeObserver(observer.observer);
                    const std::size_t model = model_.removeObserver(slot.id, observer.id);
                    if (library != model) {
                        mismatch("removeObserver removed " + std::to_string(library) + ", model " +
                                 std::to_string(model));
                    }
                }
                break;
            }
        }
    }

    // Adopts a progress nobody owns, or shares the owner of one that has
    // one: the result is the same object either way.
    void sharedFromThis(ProgressSlot& slot) {
        std::shared_ptr<MxProgress> shared = slot.progress->shared_from_this();
        if (shared.get() != slot.progress) {
            mismatch("shared_from_this() of progress " + std::to_string(slot.id) +
                     " is another object");
        }
        if (slot.unowned) {
            static_cast<void>(slot.unowned.release());  // `shared` owns it now
            slot.owner = std::move(shared);
            model_.adopt(slot.id);
        } else if (slot.owner.owner_before(shared) || shared.owner_before(slot.owner)) {
            mismatch("shared_from_this() of progress " + std::to_string(slot.id) +
                     " does not share its owner");
        }
    }

    // A plain broadcast on the slot's list, of an update (3, 5) or a
    // completion (4, 6), directly (3, 4) or through the delegator (5, 6),
    // handing observers the owner of a slot's progress, of the
    // broadcaster's own, or nothing.
    void broadcastOn(int operation, ProgressSlot& slot, Input& input) {
        const std::size_t choice = input.byte() % (progressSlots_.size() + 2);
        const bool update = operation == 3 || operation == 5;
        const float delta = update ? input.value() : 0.0f;
        if (slot.progress == nullptr) {
            return;
        }
        const ProgressSlot* handed = choice < progressSlots_.size()    ? &progressSlots_[choice]
                                     : choice == progressSlots_.size() ? &slot
                                                                       : nullptr;
        std::shared_ptr<MxProgress> progress = handed != nullptr ? handed->owner : nullptr;
        const int handedId = progress ? handed->id : -1;
        BroadcastingProgress& broadcaster = *slot.progress;
        expectSameChange(
            [&] {
                switch (operation) {
                    case 3:
                        broadcaster.broadcastUpdate(progress, delta);
                        break;
                    case 4:
                        broadcaster.broadcastCompletion(progress);
                        break;
                    case 5:
                        broadcaster.delegateUpdate(progress, delta);
                        break;
                    default:
                        broadcaster.delegateCompletion(progress);
                        break;
                }
                return 0.0f;
            },
            [&] {
                if (update) {
                    model_.broadcastUpdateOf(slot.id, handedId, delta);
                } else {
                    model_.broadcastCompletionOf(slot.id, handedId);
                }
                return 0.0f;
            },
            "broadcast");
    }

    // An observer that throws from one kind of report, or calls back into
    // the progress objects when it hears it, on the slots' current objects.
    void createReactingObserver(Input& input) {
        const std::size_t observerChoice = input.byte() % observerSlots_.size();
        const std::uint8_t kind = input.byte();
        const std::uint8_t target = input.byte();
        const std::uint8_t other = input.byte();
        Reaction reaction;
        reaction.kind =
            static_cast<Reaction::Kind>(1 + kind % static_cast<int>(Reaction::Kind::LinkChild));
        reaction.onCompletion = (kind & 0x80u) != 0;
        reaction.progress = progressSlots_[target % progressSlots_.size()].id;
        if (reaction.kind == Reaction::Kind::LinkChild) {
            reaction.other = progressSlots_[other % progressSlots_.size()].id;
        } else {
            const std::size_t otherChoice = other % observerSlots_.size();
            // Its own slot stands for the observer being made.
            reaction.other =
                otherChoice == observerChoice ? nextId_ : observerSlots_[otherChoice].id;
        }
        reaction.value = input.value();
        createObserver(observerSlots_[observerChoice], reaction);
    }

    void create(ProgressSlot& slot, float total, bool owned) {
        if (slot.progress != nullptr) {
            destroy(slot);
        }
        std::shared_ptr<BroadcastingProgress> madeOwned;
        std::unique_ptr<BroadcastingProgress> madeUnowned;
        try {
            if (owned) {
                madeOwned = std::make_shared<BroadcastingProgress>(total);
            } else {
                madeUnowned = std::make_unique<BroadcastingProgress>(total);
            }
        } catch (const std::invalid_argument& error) {
            if (std::string(error.what()) != "totalUnitCount must be greater than 0.0") {
                mismatch(std::string("constructor message: ") + error.what());
            }
        }
        const int id = nextId_++;
        const bool accepted = model_.create(id, total, owned);
        BroadcastingProgress* made = owned ? madeOwned.get() : madeUnowned.get();
        if (accepted != (made != nullptr)) {
            mismatch("constructor accepts total " + std::to_string(total) + ": library " +
                     std::to_string(made != nullptr) + ", model_ " + std::to_string(accepted));
        }
        if (made != nullptr) {
            slot.progress = made;
            slot.owner = std::move(madeOwned);
            slot.unowned = std::move(madeUnowned);
            slot.id = id;
        }
    }

    void destroy(ProgressSlot& slot) {
        slot.owner.reset();  // the only owner: destroys it
        slot.unowned.reset();
        slot.progress = nullptr;
        model_.destroy(slot.id);
        slot.id = -1;
    }

    void createObserver(ObserverSlot& slot, const Reaction& reaction) {
        if (slot.observer) {
            slot.observer.reset();
            model_.destroyObserver(slot.id);
        }
        slot.id = nextId_++;
        slot.observer = std::make_shared<FuzzObserver>(*this, slot.id, reaction);
        logs_[slot.id];
        model_.createObserver(slot.id, reaction);
    }

    void compare() {
        for (const ProgressSlot& slot : progressSlots_) {
            if (slot.progress == nullptr) {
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
        // The reports compared at earlier steps stay as they were.
        for (const auto& [id, log] : logs_) {
            const std::vector<Report>& expected = model_.reports(id);
            if (log.size() != expected.size()) {
                mismatch("observer " + std::to_string(id) + " received " +
                         std::to_string(log.size()) + " reports, model_ " +
                         std::to_string(expected.size()));
            }
            std::size_t& compared = compared_[id];
            for (std::size_t i = compared; i < log.size(); ++i) {
                if (log[i].kind != expected[i].kind || log[i].progress != expected[i].progress ||
                    !sameBits(log[i].delta, expected[i].delta)) {
                    mismatch("observer " + std::to_string(id) + " report " + std::to_string(i));
                }
            }
            compared = log.size();
        }
    }

    ProgressModel model_;
    std::map<int, std::vector<Report>> logs_;
    std::map<int, std::size_t> compared_;
    int reactionsLeft_ = Model::reactionBudget;
    int nextId_ = 0;
    // Observers hold a reference to the harness and log into `logs_`, and
    // reports read the progress slots: the observers go first, then the
    // progress objects, then the rest.
    std::array<ProgressSlot, progressCount> progressSlots_;
    std::array<ObserverSlot, observerCount> observerSlots_;
};

void FuzzObserver::progressUpdated(const std::shared_ptr<MxProgress>& progress, float delta) {
    harness_.hear(id_, reaction_, Report::Kind::Updated, progress, delta);
}

void FuzzObserver::progressCompleted(const std::shared_ptr<MxProgress>& progress) {
    harness_.hear(id_, reaction_, Report::Kind::Completed, progress, 0.0f);
}

}  // namespace
}  // namespace Tavrin::Meridane::Foundation

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Tavrin::Meridane::Foundation::Input input(data, size);
    Tavrin::Meridane::Foundation::Harness().run(input);
    return 0;
}
