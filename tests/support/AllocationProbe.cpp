#include "AllocationProbe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

thread_local std::size_t allocationCount = 0;
thread_local bool failNext = false;
std::atomic<long long> liveBytes{0};

// Each block starts with its size, so that the unsized delete can account
// for it too; the header keeps the block's alignment.
union Header {
    std::size_t size;
    std::max_align_t alignment;
};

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
    auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
    if (header == nullptr) {
        throw std::bad_alloc();
    }
    header->size = size;
    liveBytes.fetch_add(static_cast<long long>(size), std::memory_order_relaxed);
    return header + 1;
}

void operator delete(void* memory) noexcept {
    if (memory == nullptr) {
        return;
    }
    Header* header = static_cast<Header*>(memory) - 1;
    liveBytes.fetch_sub(static_cast<long long>(header->size), std::memory_order_relaxed);
    std::free(header);
}

void operator delete(void* memory, std::size_t /*size*/) noexcept { operator delete(memory); }
