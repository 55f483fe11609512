// SPDX-License-Identifier: Apache-2.0
// Counts every operator new of the benchmark program.
#pragma once

namespace Tavrin::Meridane::Foundation::Benchmarks {

// Allocations made on the calling thread so far.
long long allocationsOnThisThread();

// Bytes allocated by operator new and not yet freed, over all threads.
long long liveHeapBytes();

}  // namespace Tavrin::Meridane::Foundation::Benchmarks
