// SPDX-License-Identifier: Apache-2.0
// Replaces the global operator new and delete. Kept in a file of its own, so
// that the compiler never sees them inlined into other code's containers.
#include "HeapAccounting.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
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

// Over-aligned objects come through these, which the library's default
// would serve unseen. The requested size is counted, as above; the size and
// the block's start are kept just below the object.
void* operator new(std::size_t size, std::align_val_t alignment) {
    ++allocationCount;
    const auto align = static_cast<std::size_t>(alignment);
    constexpr std::size_t header = 2 * sizeof(std::size_t);
    auto* const block = static_cast<unsigned char*>(std::malloc(size + align + header));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    // Pointer arithmetic on the block itself, rather than an address made
    // from an integer: the object starts at the first aligned byte after
    // the header.
    const auto start = reinterpret_cast<std::uintptr_t>(block) + header;
    const std::size_t offset = header + (align - start % align) % align;
    unsigned char* const object = block + offset;
    auto* const fields = reinterpret_cast<std::size_t*>(object) - 2;
    fields[0] = size;
    fields[1] = offset;
    liveBytes.fetch_add(static_cast<long long>(size), std::memory_order_relaxed);
    return object;
}

void operator delete(void* memory, std::align_val_t /*alignment*/) noexcept {
    if (memory == nullptr) {
        return;
    }
    const std::size_t* const fields = static_cast<std::size_t*>(memory) - 2;
    liveBytes.fetch_sub(static_cast<long long>(fields[0]), std::memory_order_relaxed);
    std::free(static_cast<unsigned char*>(memory) - fields[1]);
}

void operator delete(void* memory, std::size_t /*size*/, std::align_val_t alignment) noexcept {
    operator delete(memory, alignment);
}
