// SPDX-License-Identifier: Apache-2.0
// Check mode's reader: the lists sha256sum writes, read a line at a time
// and parsed as sha256sum 9.1 parses them, so that `sha256tree -c` accepts,
// refuses and reports exactly the lines `sha256sum -c` does.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "Options.h"
#include "Tally.h"

namespace Sha256Tree {

class Feed;

/// Reads each of `lists` ("-" for standard input) in turn and hands `feed`
/// what it finds, in the lists' order: each well-formed line's file and
/// digest, a note for each malformed line when `style.warn`, a note for a
/// list that cannot be opened, and each list's end.
///
/// Holds one line at a time, whatever the lists' length. With `sizes`, each
/// listed file is looked up as it is read, so that the display knows the
/// work ahead; else its size is left unknown and found when it is hashed.
void readLists(const std::vector<std::string>& lists, const OutputStyle& style, bool sizes,
               Feed& feed);

/// Whether sumLists() can read `lists` ahead of readLists(): each must be a
/// regular file, which can be read twice. Standard input cannot.
bool canSumLists(const std::vector<std::string>& lists);

/// Reads `lists` as readLists() does and counts each well-formed line's
/// file in `tally`'s listed totals, with its size as it is now (of one file
/// in Tally::sampleEvery when the tally's sizes come late), then says they
/// are known. Gives up, leaving them unknown, once `stop` says so. One line
/// and one stat at a time, on a thread of its own.
void sumLists(const std::vector<std::string>& lists, Tally& tally, const std::atomic<bool>& stop);

}  // namespace Sha256Tree
