// SPDX-License-Identifier: Apache-2.0
// The run: its threads, what each owns, and the order in which they end.
#pragma once

#include "Options.h"

namespace Sha256Tree {

/// Hashes everything `options` names, printing as sha256sum prints, and
/// returns the exit status: 1 if anything failed, else 0.
///
/// The calling thread walks; `options.jobs` workers hash; one thread writes
/// the output in order; one takes signals and draws the display. Memory
/// stays bounded whatever the number of files: the window between the walk
/// and the output holds at most a few thousand entries. An exception on the
/// calling thread ends every other thread before it leaves.
int run(const Options& options);

}  // namespace Sha256Tree
