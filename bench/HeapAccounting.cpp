// SPDX-License-Identifier: Apache-2.0
// Replaces the global operator new and delete. Kept in a file of its own, so
// that the compiler never sees them inlined into other code's containers.
#include "HeapAccounting.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long long> liveBytes{0};
thread_local long long allocationCount = 0;

}  // namespace

namespace Tavrin::Meridane::Foundation::Benchmarks {

long long allocationsOnThisThread() { return allocationCount; }

long long liveHeapBytes() { return liveBytes.load(); }

}  // namespace Tavrin::Meridane::Foundation::Benchmarks

void* operator new(std::size_t size) {
    ++allocationCount;
    // A header keeps the size, so that live bytes can be tracked through the
    // unsized delete too.
    auto* block = static_cast<std::max_align_t*>(std::malloc(size + sizeof(std::max_align_t)));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    *reinterpret_cast<std::size_t*>(block) = size;
    liveBytes.fetch_add(static_cast<long long>(size), std::memory_order_relaxed);
    return block + 1;
}

void operator delete(void* memory) noexcept {
    if (memory == nullptr) {
        return;
    }
    auto* block = static_cast<std::max_align_t*>(memory) - 1;
    liveBytes.fetch_sub(static_cast<long long>(*reinterpret_cast<std::size_t*>(block)),
                        std::memory_order_relaxed);
    std::free(block);
}

void operator delete(void* memory, std::size_t /*size*/) noexcept { operator delete(memory); }
