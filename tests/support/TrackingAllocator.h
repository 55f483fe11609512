// SPDX-License-Identifier: Apache-2.0
// An allocator that tells when the memory it gave out is returned, so that a
// test can see exactly when a control block made by std::allocate_shared is
// freed (the last weak reference gone), not just when its object died.
#pragma once

#include <cstddef>
#include <memory>
#include <set>

namespace Tavrin::Meridane::Foundation::Testing {

// The addresses a TrackingAllocator has handed out and not yet taken back.
// Single-threaded use only.
struct AllocationLedger {
    std::set<const void*> live;
};

template <typename T>
struct TrackingAllocator {
    using value_type = T;

    explicit TrackingAllocator(AllocationLedger& ledgerToUse) : ledger(&ledgerToUse) {}
    template <typename U>
    TrackingAllocator(const TrackingAllocator<U>& other) : ledger(other.ledger) {}

    T* allocate(std::size_t count) {
        T* memory = std::allocator<T>().allocate(count);
        ledger->live.insert(memory);
        return memory;
    }
    void deallocate(T* memory, std::size_t count) {
        ledger->live.erase(memory);
        std::allocator<T>().deallocate(memory, count);
    }

    template <typename U>
    bool operator==(const TrackingAllocator<U>& other) const {
        return ledger == other.ledger;
    }
    template <typename U>
    bool operator!=(const TrackingAllocator<U>& other) const {
        return ledger != other.ledger;
    }

    AllocationLedger* ledger;
};

}  // namespace Tavrin::Meridane::Foundation::Testing
