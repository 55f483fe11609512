// Watches the global operator new of a test program: counts allocations on
// the calling thread and can make the next one fail.
#pragma once

#include <cstddef>

namespace Tavrin::Meridane::Foundation::Testing {

// Allocations made by operator new on the calling thread so far.
std::size_t allocationsOnThisThread();

// Makes the calling thread's next operator new throw std::bad_alloc.
void failNextAllocationOnThisThread();

}  // namespace Tavrin::Meridane::Foundation::Testing
