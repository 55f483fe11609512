// SPDX-License-Identifier: Apache-2.0
// The output: the digest lines and error messages, written in order as
// their turn comes, in sha256sum's form and words.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "Options.h"
#include "Window.h"

namespace Sha256Tree {

class Terminal;

/// Takes the window's entries back in order and writes each: a digest line
/// on standard output, or a message on standard error. Runs on a thread of
/// its own (run()); stopWriting() may be called from another.
class Output {
public:
    /// `terminal`, if not null, holds a status on standard error that every
    /// message must go above, and every digest line too if standard output
    /// is the same terminal. `style` says how lines are written, and in
    /// check mode how results are reported.
    Output(Window& window, Terminal* terminal, const OutputStyle& style);

    /// Writes entries until the window is drained. After a write error on
    /// standard output it goes on without it, as sha256sum does: the
    /// messages on standard error still come, and the write error last.
    void run();

    /// Whether any entry failed or the output could not be written.
    bool failed() const { return failed_; }

    /// For an interruption: waits up to `patience` for a write under way to
    /// end, then keeps any other from starting, so that what was written
    /// ends with a whole line.
    void stopWriting(std::chrono::milliseconds patience);

private:
    void take(Entry& entry);
    void takeChecked(const Entry& entry);
    void closeList(const Entry& entry);
    // Around each line added to the buffer.
    void startLine();
    void endLine();
    void flush();
    void message(const std::string& text);

    // What check mode has seen of the list being read, since its last end.
    struct ListCounts {
        std::uint64_t unreadable = 0;
        std::uint64_t mismatched = 0;
        bool matched = false;
    };

    Window& window_;
    Terminal* const terminal_;
    const OutputStyle style_;
    ListCounts list_;
    const bool outputOnTerminal_;
    std::string buffer_;
    std::chrono::steady_clock::time_point bufferedSince_;
    int writeError_ = 0;  // the first failed write's errno; 0 while none failed
    std::atomic<bool> failed_{false};
    // Held around each write, so that an interruption can wait for it.
    std::mutex writing_;
    std::atomic<bool> stopped_{false};
};

/// Returns sha256sum's message for a failed write to standard output:
/// "sha256tree: write error\n", with ": Bad file descriptor" before the
/// newline if it was closed.
std::string writeErrorMessage(int error);

/// Returns "sha256tree: NAME: REASON\n", NAME quoted as coreutils quotes it
/// and REASON the system's words for `error`, as sha256sum words a failure.
std::string failureMessage(const std::string& path, int error);

}  // namespace Sha256Tree
