// SPDX-License-Identifier: Apache-2.0
// The walk: the files under a PATH, one at a time, in the order of
// `find PATH -type f | LC_ALL=C sort`, holding only the directories on the
// way down.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Sha256Tree {

/// Hears what the walk finds, on the walking thread, in output order.
class WalkSink {
public:
    /// A regular file, and its size when it was found.
    virtual void regularFile(std::string_view path, std::uint64_t size) = 0;
    /// Standard input ("-"), or a FIFO or device named as a PATH: read to
    /// its end, as sha256sum reads it.
    virtual void stream(std::string_view path) = 0;
    /// A name that could not be read, with the errno.
    virtual void failure(std::string_view path, int error) = 0;
    /// The walk has left a directory: a moment to hand over what it found.
    virtual void directoryDone() = 0;
    /// Whether the walk should go on; asked before each entry.
    virtual bool wantsMore() const = 0;

protected:
    WalkSink() = default;
    WalkSink(const WalkSink&) = default;
    WalkSink& operator=(const WalkSink&) = default;
    ~WalkSink() = default;
};

/// Walks `path`: a directory is walked without following the symbolic links
/// in it, skipping special files; anything else is one file. A symbolic link
/// named as `path` is followed. What cannot be read is reported to `sink`
/// and the walk goes on.
void walkPath(const std::string& path, WalkSink& sink);

}  // namespace Sha256Tree
