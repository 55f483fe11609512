// SPDX-License-Identifier: Apache-2.0
// Text for the display: sizes and durations in few characters, and names
// made safe and short enough for a terminal line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Sha256Tree {

/// "512 B", "1.4 KiB", "332.9 MiB", "1.2 TiB".
std::string humanBytes(double bytes);

/// "0.4s", "42s", "3m07s", "2h05m".
std::string humanDuration(double seconds);

/// Returns the columns `text` takes on a terminal; `text` holds only what
/// terminalText() returns.
std::size_t columnsOf(std::string_view text);

/// Returns `name` as it can be shown on a terminal line of at most
/// `columns` columns: each character the locale cannot print (a control
/// character, a byte that is no character) becomes '?', and a name too long
/// keeps its end, after "...". Empty if not even that fits.
std::string terminalText(std::string_view name, std::size_t columns);

}  // namespace Sha256Tree
