# SPDX-License-Identifier: Apache-2.0
"""The planted faults: each is one realistic mistake in one file of src/.

A fault replaces `find`, which must occur exactly once in the file, with
`replace`. `deep` marks the faults that can matter only on a long climb or a
long list (the scratch space of a report, the delivery loop), which the
million-level test exercises; without it, a run may leave that test out
(--skip-deep), since it costs most of the ThreadSanitizer run.

Kept in step with src/ by hand, with `plant-faults.py --check` (a CI stage)
to say which fault's text is gone or no longer compiles; a full run also
refuses to start while one is. Keep `find` short and specific, one line
where the mistake allows, so that a change of the code around it does not
break it.
"""

from dataclasses import dataclass


@dataclass(frozen=True)
class Fault:
    id: str
    file: str
    what: str
    find: str
    replace: str
    deep: bool = False


FAULTS = [
    # --- ProgressCounts.h: the packed counts word ---------------------------
    Fault("counts-reached-strict", "src/ProgressCounts.h",
          "a count that reads exactly as its total is not complete",
          "return static_cast<float>(completed) >= total;",
          "return static_cast<float>(completed) > total;"),
    Fault("counts-reached-unrounded", "src/ProgressCounts.h",
          "completion judges the count unrounded, not as callers read it",
          "return static_cast<float>(completed) >= total;",
          "return completed >= static_cast<double>(total);"),
    Fault("counts-advance-equal", "src/ProgressCounts.h",
          "a set to the current count is a change of 0, and is reported",
          "if (current >= completed) {",
          "if (current > completed) {"),
    Fault("counts-total-store", "src/ProgressCounts.h",
          "setTotal stores the word instead of changing it: its count of changes stays",
          "changeTotal([total](float /*current*/) -> std::optional<float> { return total; });",
          "total_.store(TotalWord{total, 0}.bits(), std::memory_order_release);"),
    Fault("counts-no-retry", "src/ProgressCounts.h",
          "a change stores its value instead of retrying a lost race",
          """            if (completed_.compare_exchange_weak(expected, bitsOf(*after),
                                                 std::memory_order_release,
                                                 std::memory_order_relaxed)) {""",
          """            completed_.store(bitsOf(*after), std::memory_order_release);
            {"""),
    Fault("counts-grow-lowers", "src/ProgressCounts.h",
          "growTotalTo replaces a different total, not only a smaller one",
          "if (!(sum > current && sum > 0.0f)) {",
          "if (!(sum != current && sum > 0.0f)) {"),
    Fault("counts-total-unchecked", "src/ProgressCounts.h",
          "load() compares the total's value around the count, not its count of changes",
          "if (after == before) {",
          "if (TotalWord::of(after).total == TotalWord::of(before).total) {"),
    # The loads: acquire, so that a caller that sees a count (complete, say)
    # sees what the thread that made it did before.
    Fault("counts-load-relaxed", "src/ProgressCounts.h",
          "load() reads the completed count relaxed: isComplete() publishes nothing",
          "const double completed = valueOf(completed_.load(std::memory_order_acquire));",
          "const double completed = valueOf(completed_.load(std::memory_order_relaxed));"),
    Fault("counts-completed-relaxed", "src/ProgressCounts.h",
          "completed() reads relaxed: getCompletedUnitCount() publishes nothing",
          "double completed() const { return valueOf(completed_.load(std::memory_order_acquire)); }",
          "double completed() const { return valueOf(completed_.load(std::memory_order_relaxed)); }"),
    Fault("counts-total-relaxed", "src/ProgressCounts.h",
          "total() reads the total relaxed",
          "float total() const { return TotalWord::of(total_.load(std::memory_order_acquire)).total; }",
          "float total() const { return TotalWord::of(total_.load(std::memory_order_relaxed)).total; }"),

    # --- LinkShare.h: what a child's change is worth in its parent ------------
    Fault("share-factor-float", "src/LinkShare.h",
          "the share's factor is divided in float, not double",
          ": static_cast<double>(pendingUnitCount) / static_cast<double>(childTotal)),",
          ": static_cast<double>(pendingUnitCount / childTotal)),"),
    Fault("share-total-unrounded", "src/LinkShare.h",
          "a child earns its whole pending count only at its exact total, not as read",
          "if (static_cast<float>(count) == childTotal_) {",
          "if (count == static_cast<double>(childTotal_)) {"),
    Fault("share-off-grid", "src/LinkShare.h",
          "shares are not rounded to the grid, so they no longer add up exactly",
          "return (scaled + rounder_) - rounder_;",
          "return scaled;"),
    Fault("share-grid-coarse", "src/LinkShare.h",
          "the grid is the pending count's own precision: small changes earn nothing",
          "static constexpr int gridBits = 20;",
          "static constexpr int gridBits = 0;"),

    # --- ExactFloatSum.cpp / .h: the exact pending sum ----------------------
    Fault("sum-ties-up", "src/ExactFloatSum.cpp",
          "a tie rounds up instead of to even",
          "if (half && (anyBelow(lowest - 1) || (mantissa & 1u) != 0)) {",
          "if (half) {"),
    Fault("sum-no-sticky", "src/ExactFloatSum.cpp",
          "the bits below the half are ignored: above half way rounds as a tie",
          "if (half && (anyBelow(lowest - 1) || (mantissa & 1u) != 0)) {",
          "if (half && (mantissa & 1u) != 0) {"),
    Fault("sum-sticky-one-word", "src/ExactFloatSum.cpp",
          "anyBelow looks only at the half's own word, not the words below it",
          "for (std::size_t below = 0; below < word; ++below) {",
          "for (std::size_t below = word; below < word; ++below) {"),
    Fault("sum-carry-off-by-one", "src/ExactFloatSum.cpp",
          "an addition of 0 to a word is taken for a carry (<= for <)",
          "const std::uint64_t carry = words_[static_cast<std::size_t>(i)] < before ? 1 : 0;",
          "const std::uint64_t carry = words_[static_cast<std::size_t>(i)] <= before ? 1 : 0;"),
    Fault("sum-dropped-carry", "src/ExactFloatSum.cpp",
          "the carry out of a word is dropped",
          """        const std::uint64_t carry = words_[static_cast<std::size_t>(i)] < before ? 1 : 0;
        low = high + carry;""",
          """        low = high;"""),
    Fault("sum-infinity-before-nan", "src/ExactFloatSum.cpp",
          "a sum holding both a NaN and an infinity reads as infinity",
          """    if (nan_) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    if (infinite_) {
        return std::numeric_limits<float>::infinity();
    }""",
          """    if (infinite_) {
        return std::numeric_limits<float>::infinity();
    }
    if (nan_) {
        return std::numeric_limits<float>::quiet_NaN();
    }"""),
    Fault("sum-subnormal-hidden-bit", "src/ExactFloatSum.cpp",
          "a subnormal is given the hidden bit of a normal float",
          """    if (exponentField != 0) {
        mantissa |= std::uint64_t{1} << mantissaBits;
        shift""",
          """    mantissa |= std::uint64_t{1} << mantissaBits;
    if (exponentField != 0) {
        shift"""),
    Fault("sum-23-bits", "src/ExactFloatSum.cpp",
          "the rounded sum keeps 23 bits, not 24",
          "std::uint64_t mantissa = bitsAt(lowest, mantissaBits + 1);",
          "std::uint64_t mantissa = bitsAt(lowest, mantissaBits);"),
    Fault("sum-four-words", "src/ExactFloatSum.h",
          "four words: sums at or past 2^107 overflow to infinity",
          "static constexpr int wordCount = 5;",
          "static constexpr int wordCount = 4;"),

    # --- ObserverListLock.h / .cpp: the observer list's own lock -----------
    Fault("lock-shared-relaxed", "src/ObserverListLock.h",
          "a shared hold is taken with a relaxed addition, not an acquire",
          "if ((state_.fetch_add(reader, std::memory_order_acquire) & writerBits) != 0) {",
          "if ((state_.fetch_add(reader, std::memory_order_relaxed) & writerBits) != 0) {"),
    Fault("lock-try-shared-relaxed", "src/ObserverListLock.h",
          "a tried shared hold is taken with a relaxed compare-exchange, not an acquire",
          "locked = state_.compare_exchange_weak(state, state + reader, std::memory_order_acquire,",
          "locked = state_.compare_exchange_weak(state, state + reader, std::memory_order_relaxed,"),
    Fault("lock-unlock-relaxed", "src/ObserverListLock.h",
          "an exclusive hold is released with a relaxed write, not a release",
          "state_.fetch_and(~(writerHeld | sleepers), std::memory_order_release);",
          "state_.fetch_and(~(writerHeld | sleepers), std::memory_order_relaxed);"),
    Fault("lock-readers-pass-waiting-writer", "src/ObserverListLock.h",
          "new readers walk past a waiting writer (no writer preference)",
          "if ((state_.fetch_add(reader, std::memory_order_acquire) & writerBits) != 0) {",
          "if ((state_.fetch_add(reader, std::memory_order_acquire) & writerHeld) != 0) {"),
    Fault("lock-last-reader-no-wake", "src/ObserverListLock.h",
          "the last reader out clears the sleepers flag but wakes nobody",
          """            state_.fetch_and(~writersSleep, std::memory_order_relaxed);
            wake(Sleeper::writer);""",
          """            state_.fetch_and(~writersSleep, std::memory_order_relaxed);"""),
    Fault("lock-unlock-no-wake", "src/ObserverListLock.h",
          "a writer's release wakes no sleeper",
          """        if ((before & sleepers) != 0) {
            wake(Sleeper::any);
        }""",
          """        static_cast<void>(before);"""),
    Fault("lock-try-failure-untold", "src/ObserverListLock.h",
          "a failed try of a shared hold is told to ThreadSanitizer as taken",
          "annotate(Event::postLock, readFlag | tryFlag | (locked ? 0 : tryFailedFlag));",
          "annotate(Event::postLock, readFlag | tryFlag);"),
    Fault("lock-writer-ignores-readers", "src/ObserverListLock.cpp",
          "a waiting writer takes the lock while readers are inside",
          "if ((state & (readerMask | writerHeld)) == 0) {",
          "if ((state & writerHeld) == 0) {"),
    Fault("lock-writer-keeps-waiting-flag", "src/ObserverListLock.cpp",
          "a writer that gets in leaves the waiting flag set, shutting readers out",
          "(state & ~writerWaiting) | writerHeld,",
          "state | writerHeld,"),
    Fault("lock-reader-never-sleeps", "src/ObserverListLock.cpp",
          "a reader past its spin limit sleeps on a value the word no longer holds: it spins",
          "    sleep(state | flag, who);",
          "    sleep(state, who);"),
    Fault("lock-reader-sleeps-unannounced", "src/ObserverListLock.cpp",
          "a reader goes to sleep without setting the sleepers flag: nobody wakes it",
          """    if ((state & flag) == 0 &&
        !state_.compare_exchange_weak(state, state | flag, std::memory_order_relaxed)) {
        return;
    }
    sleep(state | flag, who);""",
          """    static_cast<void>(flag);
    sleep(state, who);"""),

    # --- ObserverList.h / .cpp: the list, its link and its owner -----------
    Fault("owner-read-relaxed", "src/ObserverList.h",
          "the owner-known flag is read relaxed under a child's lock",
          "if (!ownerKnown_.load(std::memory_order_acquire)) {",
          "if (!ownerKnown_.load(std::memory_order_relaxed)) {"),
    Fault("owner-published-relaxed", "src/ObserverList.cpp",
          "the owner-known flag is published relaxed",
          "ownerKnown_.store(true, std::memory_order_release);",
          "ownerKnown_.store(true, std::memory_order_relaxed);"),
    Fault("owner-cached-empty", "src/ObserverList.cpp",
          "the owner is noted as known even when nobody owns the progress yet",
          "if (const std::shared_ptr<MxProgress> owner = ownerOf(*progress_)) {",
          "if (const std::shared_ptr<MxProgress> owner = ownerOf(*progress_); true) {"),
    Fault("adopt-unlocked", "src/ObserverList.h",
          "adoption writes the self-reference without the list's lock",
          "        const ScopedLock writeLock(lock_);\n        auto owner = adopt();",
          "        auto owner = adopt();"),
    Fault("reading-keeps-expired", "src/ObserverList.h",
          "a report finds an expired observer but does not forget it",
          "                    list.removeExpired();\n",
          ""),
    Fault("reading-removes-under-hold", "src/ObserverList.h",
          "a report forgets an expired observer while it still holds the list shared",
          "                    list.lock_.unlock_shared();\n                    list.removeExpired();\n                    list.lock_.lock_shared();",
          "                    list.removeExpired();"),
    Fault("remove-expired-all", "src/ObserverList.cpp",
          "removeExpired forgets every expired observer, not the first one",
          """    const auto expired = std::find_if(observers_->begin(), observers_->end(),
                                      [](const Observer& observer) { return observer.expired(); });
    if (expired != observers_->end()) {
        removed.observer = std::move(*expired);
        observers_->erase(expired);
        updateFlagsHeld();
    }""",
          """    const auto expired = std::remove_if(observers_->begin(), observers_->end(),
                                        [](const Observer& observer) { return observer.expired(); });
    observers_->erase(expired, observers_->end());
    updateFlagsHeld();"""),
    Fault("remove-all-keeps-link", "src/ObserverList.cpp",
          "removeAllObservers leaves a child's link to its parent",
          "    removed.link = takeLinkHeld();\n    removed.observers = std::move(observers_);",
          "    removed.observers = std::move(observers_);"),
    Fault("link-keeps-observers", "src/ObserverList.cpp",
          "a link is added beside the child's observers instead of replacing them",
          """    removed.link.pendingUnitCount = std::exchange(linkPendingUnitCount_, link.pendingUnitCount);
    removed.observers = std::move(observers_);""",
          """    removed.link.pendingUnitCount = std::exchange(linkPendingUnitCount_, link.pendingUnitCount);"""),
    Fault("unlink-any-parent", "src/ObserverList.cpp",
          "a destroyed parent takes out a child's link whatever parent it leads to",
          "if (linkParent_.get() == parent) {",
          "if (parent != nullptr && linkParent_) {"),
    Fault("release-keeps-owner", "src/ObserverList.cpp",
          "teardown keeps the weak owner, pinning the progress's memory",
          """    owner.swap(owner_);
""",
          ""),
    Fault("release-keeps-link", "src/ObserverList.cpp",
          "a destroyed progress keeps its link, and so its parent's private data",
          """    owner.swap(owner_);
    removed.link = takeLinkHeld();""",
          """    owner.swap(owner_);"""),

    Fault("unnoted-owner-dropped", "src/ObserverList.cpp",
          "a progress owned after its observers were added hands them nobody",
          "return list_.progress_ != nullptr ? ownerOf(*list_.progress_) : nullptr;",
          "return nullptr;"),
    Fault("forget-unlocked", "src/ObserverList.cpp",
          "a progress being destroyed forgets itself without the list's lock",
          "    const ScopedLock writeLock(lock_);\n    progress_ = nullptr;",
          "    progress_ = nullptr;"),
    Fault("release-owner-known", "src/ObserverList.cpp",
          "teardown leaves the owner noted as known after forgetting it",
          "ownerKnown_.store(false, std::memory_order_relaxed);",
          ""),

    # --- ProgressReport.cpp: how a report climbs ----------------------------
    Fault("share-zero-passes", "src/ProgressReport.cpp",
          "a share of 0 still advances and reports the parent",
          "if (share <= 0.0) {",
          "if (share < 0.0) {"),
    Fault("climb-parent-total", "src/ProgressReport.cpp",
          "the climb's share divides by the parent's total, not the child's",
          "const LinkShare share(reading.linkPendingUnitCount(), level.advance.total);",
          "const LinkShare share(reading.linkPendingUnitCount(), parent->counts().total());"),
    Fault("climb-stops-at-link-only", "src/ProgressReport.cpp",
          "the climb stops at a parent that has a link but no observers",
          "!parent->observers().hasEntries()) {",
          "!parent->observers().hasObservers()) {"),
    Fault("report-needs-observers", "src/ProgressReport.h",
          "a progress with a link and no observers sends nothing up",
          "if (data.observers().hasEntries()) {",
          "if (data.observers().hasObservers()) {"),
    Fault("climb-into-dying-parent", "src/ProgressReport.cpp",
          "a climb that finds its parent's owner gone goes on into it",
          "return next.owner() != nullptr;",
          "return true;"),
    Fault("climb-unpins-under-lock", "src/ProgressReport.cpp",
          "a link-only level's pin is let go while its lock is still held",
          "            if (!climbLink(reading, *level, *next)) {",
          "            const bool onward = climbLink(reading, *level, *next);\n"
          "            level->keeper.reset();\n"
          "            if (!onward) {"),
    Fault("deliver-unpins-under-lock", "src/ProgressReport.cpp",
          "an observed level's keeper is let go while its lock is still held",
          "        }\n        // Lets go of this level, with no lock held: the last owner or",
          "            level->keeper.reset();\n"
          "        }\n        // Lets go of this level, with no lock held: the last owner or"),
    Fault("deliver-first-early", "src/ProgressReport.cpp",
          "every level's first observer is held strongly while the levels above run",
          "reading.copyObservers(!onward, first, scratch.observers);",
          "reading.copyObservers(true, first, scratch.observers);", deep=True),
    Fault("deliver-truncate-all", "src/ProgressReport.cpp",
          "a level's delivery drops the weak references of the levels below it",
          "    scratch.observers.truncate(begin);\n}",
          "    scratch.observers.truncate(0);\n}", deep=True),
    Fault("deliver-no-completion", "src/ProgressReport.cpp",
          "a delivery never sends the completion of a level that reached its total",
          "if (!advance.reached()) {",
          "if (!advance.reached() || true) {", deep=True),
    Fault("broadcast-skips-parent", "src/ProgressReport.cpp",
          "a plain broadcast (delegate) never reaches the parent",
          """    if (parent) {
        call(*parent);
        parent.reset();
    }""",
          """    if (parent) {
        parent.reset();
    }"""),
    Fault("broadcast-first-early", "src/ProgressReport.cpp",
          "a plain broadcast holds the first observer while the parent runs",
          "reading.copyObservers(!parent, first, scratch.observers);",
          "reading.copyObservers(true, first, scratch.observers);"),

    Fault("completion-copy-throws", "src/ProgressReport.cpp",
          "a level's completion that cannot be copied throws at once: the levels below miss their reports",
          "        scratch.observers.truncate(begin);\n        return false;",
          "        scratch.observers.truncate(begin);\n        throw;"),

    # --- ProgressLinking.cpp: linking and the cycle check --------------------
    Fault("cycle-one-level", "src/ProgressLinking.cpp",
          "the cycle check looks one level above the parent and no further",
          "        level = std::move(above);",
          "        return {above.get() == &child, nullptr};"),
    Fault("cycle-busy-is-top", "src/ProgressLinking.cpp",
          "a level whose lock is busy is taken for the top of the tree",
          "return {false, std::move(level)};",
          "return {false, nullptr};"),
    Fault("link-repeats", "src/ProgressLinking.cpp",
          "a child linked again adds its pending count again",
          """        if (children.entries.count(childData) != 0) {
            return;  // the first pending count stays
        }
""",
          ""),
    Fault("link-grows-by-one", "src/ProgressLinking.cpp",
          "the total grows to the new pending count, not to the sum",
          "privateData->counts().growTotalTo(children.pendingSum.value());",
          "privateData->counts().growTotalTo(pendingUnitCount);"),
    Fault("link-unlocked-replace", "src/ProgressLinking.cpp",
          "the child's link is replaced after its lock is released",
          "        replaced = childList.replaceLinkHeld({privateData, pendingUnitCount});",
          "        childLock.unlock();\n"
          "        replaced = childList.replaceLinkHeld({privateData, pendingUnitCount});"),
    Fault("link-zero-pending", "src/ProgressLinking.cpp",
          "a pending count of 0 is linked",
          "if (!child || pendingUnitCount <= 0.0f) {",
          "if (!child || pendingUnitCount < 0.0f) {"),
    Fault("link-gives-up-when-busy", "src/ProgressLinking.cpp",
          "a link whose walk met a busy level is silently dropped",
          """                waitFor(*ancestry.busy, *childData, attempt);
                continue;""",
          """                waitFor(*ancestry.busy, *childData, attempt);
                return;"""),

    # --- LinkRetry.h: how long a link that met a busy level waits -----------
    Fault("link-jitter-low-bits", "src/LinkRetry.h",
          "the retry's jitter takes the address's low bits: 0 for every child",
          "return std::chrono::microseconds((address * 0x9E3779B97F4A7C15u) >> 60u);",
          "return std::chrono::microseconds(address % 16u);"),

    # --- MxProgressPrivate.h / .cpp: the private data -----------------------
    Fault("private-accepts-zero", "src/MxProgressPrivate.cpp",
          "a total of 0 is accepted",
          "if (totalUnitCount <= 0.0f) {",
          "if (totalUnitCount < 0.0f) {"),
    Fault("delegate-parent-total", "src/MxProgressPrivate.cpp",
          "a broadcast reaching a parent is shared by the parent's own total",
          "Detail::LinkShare share(pending, Detail::ProgressAccess::of(*child).counts().total());",
          "Detail::LinkShare share(pending, counts_.total());"),
    Fault("delegate-link-unlocked", "src/MxProgressPrivate.cpp",
          "a broadcast reaching a parent reads the child's link without the link's lock",
          "        const Detail::ScopedSharedLock linkReadLock(list.linkLock());\n",
          ""),
    Fault("children-plain-store", "src/MxProgressPrivate.cpp",
          "the children are published with a plain store, not a compare-exchange",
          "    if (children_.compare_exchange_strong(expected, made.get(), std::memory_order_seq_cst,\n                                          std::memory_order_acquire)) {",
          "    children_.store(made.get(), std::memory_order_seq_cst);\n    if (true) {"),
    Fault("children-read-relaxed", "src/MxProgressPrivate.cpp",
          "the children made by another thread are read relaxed",
          "if (Children* made = children_.load(std::memory_order_acquire)) {",
          "if (Children* made = children_.load(std::memory_order_relaxed)) {"),
    Fault("children-leaked", "src/MxProgressPrivate.cpp",
          "the private data never frees its children",
          "    delete children_.load(std::memory_order_relaxed);",
          "    static_cast<void>(children_.load(std::memory_order_relaxed));"),
    Fault("is-parent-relaxed", "src/MxProgressPrivate.h",
          "whether a progress is a parent is read with acquire, not sequentially consistent",
          "bool isParent() const { return children_.load(std::memory_order_seq_cst) != nullptr; }",
          "bool isParent() const { return children_.load(std::memory_order_acquire) != nullptr; }"),

    # --- MxProgress.cpp: the public operations ------------------------------
    Fault("increment-zero", "src/MxProgress.cpp",
          "an increment of 0 is counted and reported",
          "if (completedUnitDelta <= 0.0f) {",
          "if (completedUnitDelta < 0.0f) {"),
    Fault("postfix-returns-after", "src/MxProgress.cpp",
          "operator++(int) returns the count after the increment",
          """    const float before = getCompletedUnitCount();
    incrementCompletedUnitCount(1.0f);
    return before;""",
          """    return incrementCompletedUnitCount(1.0f);"""),
    Fault("set-growth-rounded-twice", "src/MxProgress.cpp",
          "setCompletedUnitCount's observers hear the growth rounded twice, not once",
          "const auto growth = static_cast<float>(change->after - change->before);",
          "const auto growth = static_cast<float>(change->after) - static_cast<float>(change->before);"),
    Fault("set-reached-before", "src/ProgressReport.h",
          "a report judges completion on the count before the change",
          "bool reached() const { return ProgressCounts::reached(after, total); }",
          "bool reached() const { return ProgressCounts::reached(before, total); }"),
    Fault("is-complete-unrounded", "src/MxProgress.cpp",
          "isComplete compares the count unrounded: a count that reads as its total is not complete",
          "bool MxProgress::isComplete() const { return privateData->counts().load().reached(); }",
          "bool MxProgress::isComplete() const {\n"
          "    const auto counts = privateData->counts().load();\n"
          "    return counts.completed >= static_cast<double>(counts.total);\n}"),
    Fault("fraction-unrounded", "src/MxProgress.cpp",
          "the fraction divides the unrounded count: a progress that reads complete reads below 1",
          "return counts.completedAsRead() / counts.total;",
          "return static_cast<float>(counts.completed / static_cast<double>(counts.total));"),
    Fault("teardown-no-unlink", "src/MxProgress.cpp",
          "a destroyed parent leaves its links in its children",
          "child->observers().unlinkFrom(privateData.get());",
          "Detail::ObserverList::Removed{}; static_cast<void>(child);"),
    Fault("teardown-no-forget", "src/MxProgress.cpp",
          "the destructor does not tell the list that the progress is going",
          "    list.forgetProgress();\n",
          ""),

    # --- MxProgressReporting.cpp: the broadcaster ---------------------------
    Fault("add-empty-observer", "src/MxProgressReporting.cpp",
          "an empty observer is added to the list",
          """    if (observer) {
        list_->add(observer);
    }""",
          """    list_->add(observer);"""),
    Fault("remove-expired-removes-all", "src/MxProgressReporting.cpp",
          "removeExpiredObserver forgets every observer",
          "const Detail::ObserverList::Removed removed = list_->removeExpired();",
          "const Detail::ObserverList::Removed removed = list_->removeAll();"),

    # --- MxSharedObject.cpp: adoption ---------------------------------------
    Fault("adopt-never-armed", "src/MxSharedObject.cpp",
          "an adopted object is never deleted by its owner",
          "    std::get_deleter<AdoptionDeleter>(owner)->armed = true;\n",
          ""),
    Fault("adopt-armed-early", "src/MxSharedObject.cpp",
          "the adoption deleter is armed before the control block exists",
          "std::shared_ptr<MxSharedObjectInternal> owner(object, AdoptionDeleter{});",
          "std::shared_ptr<MxSharedObjectInternal> owner(object, AdoptionDeleter{true});"),
    Fault("adopt-bypasses-list", "src/MxSharedObject.cpp",
          "a progress is adopted without its list's lock, and its owner is not noted",
          """    if (auto* progress = dynamic_cast<MxProgress*>(this)) {
        return Detail::ProgressAccess::of(*progress).observers().adopt(
            [this] { return makeOwner(this); });
    }
""",
          ""),

    # --- InlineVector.h: the report's scratch space -------------------------
    Fault("inline-index-off-by-one", "src/InlineVector.h",
          "index 8 of 8 inline slots is read from inline storage",
          "return index < inlineCapacity ? *slot(index) : (*spilled_)[index - inlineCapacity];",
          "return index <= inlineCapacity ? *slot(index) : (*spilled_)[index - inlineCapacity];",
          deep=True),
    Fault("inline-truncate-off-by-one", "src/InlineVector.h",
          "dropping the last inline element pops the spill instead",
          "if (size_ > inlineCapacity) {",
          "if (size_ >= inlineCapacity) {", deep=True),
]
