// Watches the global operator new of a test program: counts allocations on
// the calling thread, tells the bytes allocated and not yet freed, and can
// make the next allocation fail.
#pragma once

#include <cstddef>

namespace Tavrin::Meridane::Foundation::Testing {

// Allocations made by operator new on the calling thread so far.
std::size_t allocationsOnThisThread();

// Bytes allocated by operator new and not yet freed, over all threads.
long long liveHeapBytes();

// Makes the calling thread's next operator new throw std::bad_alloc.
void failNextAllocationOnThisThread();

}  // namespace Tavrin::Meridane::Foundation::Testing
