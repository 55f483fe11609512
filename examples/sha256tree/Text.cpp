// SPDX-License-Identifier: Apache-2.0
#include "Text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <iterator>
#include <vector>

namespace Sha256Tree {

std::string humanBytes(double bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    std::size_t unit = 0;
    while (bytes >= 1024.0 && unit + 1 < std::size(units)) {
        bytes /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string humanDuration(double seconds) {
    char text[32];
    if (seconds < 9.95) {
        std::snprintf(text, sizeof text, "%.1fs", std::max(0.0, seconds));
        return text;
    }
    const auto whole = static_cast<long>(std::lround(seconds));
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%ldh%02ldm", whole / 3600, whole / 60 % 60);
    } else if (whole >= 60) {
        std::snprintf(text, sizeof text, "%ldm%02lds", whole / 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lds", whole);
    }
    return text;
}

namespace {

// One character of a name as the terminal will show it.
struct Shown {
    std::string bytes;
    std::size_t columns;
};

// Splits `name` into characters the locale prints, each with its width;
// anything else is one '?' a byte, so that no byte can move the cursor.
std::vector<Shown> splitShown(std::string_view name) {
    std::vector<Shown> shown;
    std::mbstate_t state{};
    for (std::size_t at = 0; at < name.size();) {
        wchar_t wide = 0;
        // Thread-safe with a state of our own.
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        const std::size_t length = std::mbrtowc(&wide, name.data() + at, name.size() - at, &state);
        if (length == 0 || length > name.size() - at) {
            // An invalid or cut-short sequence, or a NUL: start afresh.
            state = std::mbstate_t{};
            shown.push_back({"?", 1});
            ++at;
            continue;
        }
        const int width = wcwidth(wide);
        if (width < 0) {
            shown.push_back({"?", 1});
        } else {
            shown.push_back(
                {std::string(name.substr(at, length)), static_cast<std::size_t>(width)});
        }
        at += length;
    }
    return shown;
}

}  // namespace

std::size_t columnsOf(std::string_view text) {
    std::size_t columns = 0;
    for (const Shown& character : splitShown(text)) {
        columns += character.columns;
    }
    return columns;
}

std::string terminalText(std::string_view name, std::size_t columns) {
    const std::vector<Shown> shown = splitShown(name);
    std::size_t total = 0;
    for (const Shown& character : shown) {
        total += character.columns;
    }
    std::string text;
    if (total <= columns) {
        for (const Shown& character : shown) {
            text += character.bytes;
        }
        return text;
    }
    constexpr std::string_view ellipsis = "...";
    if (columns <= ellipsis.size()) {
        return text;
    }
    // Keep the end of the name, which says most about it.
    std::size_t kept = 0;
    std::size_t first = shown.size();
    while (first > 0 && kept + shown[first - 1].columns <= columns - ellipsis.size()) {
        --first;
        kept += shown[first].columns;
    }
    text = ellipsis;
    for (std::size_t i = first; i < shown.size(); ++i) {
        text += shown[i].bytes;
    }
    return text;
}

}  // namespace Sha256Tree
