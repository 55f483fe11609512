#include "AllocationProbe.h"

#include <cstdlib>
#include <new>

namespace {

thread_local std::size_t allocationCount = 0;
thread_local bool failNext = false;

}  // namespace

namespace Tavrin::Meridane::Foundation::Testing {

std::size_t allocationsOnThisThread() { return allocationCount; }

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
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept { std::free(memory); }

void operator delete(void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
