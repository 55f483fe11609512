// SPDX-License-Identifier: Apache-2.0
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

// Why the probe cannot see the library's own allocations here, or null where
// it can. A program's operator new replaces the library's on ELF systems;
// a Windows DLL keeps the one it was linked with, so the tests of what the
// library allocates skip there, saying this.
#if defined(_WIN32)
inline constexpr const char* libraryAllocationsUnseen =
    "needs the program's operator new to replace the library's, as on ELF systems; "
    "a DLL keeps its own";
#else
inline constexpr const char* libraryAllocationsUnseen = nullptr;
#endif

}  // namespace Tavrin::Meridane::Foundation::Testing
