// SPDX-License-Identifier: Apache-2.0
// The terminal the display draws on: a block of status lines at the bottom,
// redrawn in place, with everything else written above it, so that digests
// and messages stay whole lines and the status never wraps.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Sha256Tree {

/// Draws status lines on a descriptor (standard error), and writes text
/// above them on it or on another descriptor sharing the terminal.
///
/// Thread-safe: one lock orders every write, so that a line written above
/// never lands in the middle of the status, whatever thread writes it.
class Terminal {
public:
    /// Draws on `descriptor`. If it is not a terminal (a bar was asked for
    /// anyway), the status is one line of 80 columns, redrawn after a
    /// carriage return.
    explicit Terminal(int descriptor);

    /// Reads the terminal's size again; call when it may have changed.
    void readSize();

    /// The columns a status line may use: one less than the terminal's
    /// width, since a character in the last column leaves some terminals
    /// about to wrap.
    int columns() const;
    /// How many status lines fit: one less than the terminal's rows.
    int rows() const;
    bool isTerminal() const { return isTerminal_; }

    /// Replaces the status by `lines`, each at most columns() wide.
    void draw(const std::vector<std::string>& lines);

    /// Writes `text`, whole lines, to `descriptor` above the status. Returns
    /// false, with errno set, if the write failed.
    bool writeAbove(int descriptor, std::string_view text);

    /// Forgets the status without erasing it: the next draw() starts where
    /// the cursor is. For a job continued after a stop that did not clear
    /// it, when the shell may have written below it.
    void forget();

    /// Clears the status and writes `line` in its place, ending it.
    void finish(const std::string& line);

    /// Clears the status and shows the cursor again, giving up if another
    /// thread holds the terminal for longer than `patience` (a write blocked
    /// on a stopped terminal). The next draw() starts afresh where the
    /// cursor is: after a stop (Ctrl-Z) and `fg`, below the shell's lines.
    void clear(std::chrono::milliseconds patience);

    /// Clears the status as clear() does, then keeps the terminal: nothing
    /// is drawn or written on it after, so that no frame drawn by another
    /// thread outlives the clear. For a process about to end; a thread that
    /// then draws or writes above waits until it does.
    void clearForGood(std::chrono::milliseconds patience);

private:
    // Moves to the start of the status and erases it, in `sequence`.
    void appendErase(std::string& sequence) const;
    void appendStatus(std::string& sequence) const;
    void send(const std::string& sequence) const;
    // Erases the status and shows the cursor; the caller holds lock_.
    void erase();

    const int descriptor_;
    bool isTerminal_ = false;
    int width_ = 80;
    int height_ = 24;
    std::mutex lock_;
    std::vector<std::string> status_;  // guarded by lock_: what is on screen
    bool cursorHidden_ = false;        // guarded by lock_
};

/// Writes all of `text` to `descriptor`, going on after a partial write or
/// an interruption. Returns false, with errno set, if a write fails.
bool writeAll(int descriptor, std::string_view text);

/// Takes `mutex` if it can within `patience`; returns whether it did.
///
/// For the one place that must not wait for ever, an interruption. Polls
/// try_lock rather than use std::timed_mutex, whose timed lock this
/// ThreadSanitizer does not see, so that it reports the unlock as a fault.
bool lockWithin(std::mutex& mutex, std::chrono::milliseconds patience);

}  // namespace Sha256Tree
