// SPDX-License-Identifier: Apache-2.0
#include "AllocationProbe.h"

#include <atomic>
#include <cstdlib>
#include <new>

#if defined(_WIN32)
#include <malloc.h>
#endif

namespace {

thread_local std::size_t allocationCount = 0;
thread_local bool failNext = false;
std::atomic<long long> liveBytes{0};

#if defined(_WIN32)
// A DLL keeps its own operator new and delete, which call the C library's
// malloc and free: a block that the program allocates may be freed by the
// library, and the other way round. So blocks here are plain malloc blocks,
// and the C library tells their size.
std::size_t blockSize(void* memory) { return _msize(memory); }
void* allocate(std::size_t size) { return std::malloc(size); }
void release(void* memory) { std::free(memory); }
#else
// Each block starts with its size, so that the unsized delete can account
// for it too; the header keeps the block's alignment.
union Header {
    std::size_t size;
    std::max_align_t alignment;
};
std::size_t blockSize(void* memory) { return (static_cast<Header*>(memory) - 1)->size; }
void* allocate(std::size_t size) {
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (header == nullptr) {
        return nullptr;
    }
    header->size = size;
    return header + 1;
}
void release(void* memory) { std::free(static_cast<Header*>(memory) - 1); }
#endif

}  // namespace

namespace Tavrin::Meridane::Foundation::Testing {

std::size_t allocationsOnThisThread() { return allocationCount; }

long long liveHeapBytes() { return liveBytes.load(); }

void failNextAllocationOnThisThread() { failNext = true; }

}  // namespace Tavrin::Meridane::Foundation::Testing

// Replacing these two replaces every unaligned form: the library's other
// forms of operator new and delete forward to them.
void* operator new(std::size_t size) {
    if (failNext) {
        failNext = false;
        throw std::bad_alloc();
    }
    ++allocationCount;
    void* const memory = allocate(size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    // relaxed: a tally read once the threads that change it are joined.
    liveBytes.fetch_add(static_cast<long long>(blockSize(memory)), std::memory_order_relaxed);
    return memory;
}

void operator delete(void* memory) noexcept {
    if (memory == nullptr) {
        return;
    }
    // relaxed: as above.
    liveBytes.fetch_sub(static_cast<long long>(blockSize(memory)), std::memory_order_relaxed);
    release(memory);
}

void operator delete(void* memory, std::size_t /*size*/) noexcept { operator delete(memory); }
