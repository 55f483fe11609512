// SPDX-License-Identifier: Apache-2.0
#include "Terminal.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <sys/ioctl.h>
#include <unistd.h>

namespace Sha256Tree {

bool writeAll(int descriptor, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = write(descriptor, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool lockWithin(std::mutex& mutex, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!mutex.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

Terminal::Terminal(int descriptor) : descriptor_(descriptor), isTerminal_(isatty(descriptor) != 0) {
    readSize();
}

void Terminal::readSize() {
    winsize size{};
    if (isTerminal_ && ioctl(descriptor_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        width_ = size.ws_col;
        height_ = size.ws_row > 0 ? size.ws_row : 24;
    }
}

int Terminal::columns() const { return std::max(1, width_ - 1); }

int Terminal::rows() const { return isTerminal_ ? std::max(1, height_ - 1) : 1; }

// The cursor rests at the end of the status's last line. Back to the start
// of its first: a carriage return, then up one row for each line above. No
// line ever wraps, so a line is a row.
void Terminal::appendErase(std::string& sequence) const {
    if (status_.empty()) {
        return;
    }
    sequence += '\r';
    if (status_.size() > 1 && isTerminal_) {
        sequence += "\033[" + std::to_string(status_.size() - 1) + "A";
    }
    sequence += "\033[J";  // erase to the end of the screen
}

namespace {

// While the status is up the cursor is hidden: it would blink at the end
// of the last line, or jump about as the lines are redrawn.
constexpr const char* hideCursor = "\033[?25l";
constexpr const char* showCursor = "\033[?25h";

}  // namespace

void Terminal::appendStatus(std::string& sequence) const {
    for (std::size_t i = 0; i < status_.size(); ++i) {
        if (i != 0) {
            sequence += '\n';
        }
        sequence += status_[i];
    }
}

void Terminal::send(const std::string& sequence) const {
    // Nothing to be done if standard error fails; the output still goes on.
    static_cast<void>(writeAll(descriptor_, sequence));
}

void Terminal::draw(const std::vector<std::string>& lines) {
    const std::lock_guard drawLock(lock_);
    std::string sequence;
    if (isTerminal_ && !cursorHidden_) {
        sequence += hideCursor;
        cursorHidden_ = true;
    }
    if (!status_.empty()) {
        // Overwrite in place rather than erase first, which would flicker:
        // back to the start, each new line then erases the rest of its row.
        sequence += '\r';
        if (status_.size() > 1 && isTerminal_) {
            sequence += "\033[" + std::to_string(status_.size() - 1) + "A";
        }
    }
    const std::size_t count = isTerminal_ ? lines.size() : std::min<std::size_t>(1, lines.size());
    status_.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(count));
    for (std::size_t i = 0; i < status_.size(); ++i) {
        if (i != 0) {
            sequence += '\n';
        }
        sequence += status_[i];
        sequence += "\033[K";
    }
    // Rows left over from a taller status.
    sequence += "\033[J";
    send(sequence);
}

bool Terminal::writeAbove(int descriptor, std::string_view text) {
    const std::lock_guard writeLock(lock_);
    if (status_.empty()) {
        return writeAll(descriptor, text);
    }
    std::string erase;
    appendErase(erase);
    std::string status;
    appendStatus(status);
    if (descriptor == descriptor_) {
        erase += text;
        erase += status;
        return writeAll(descriptor, erase);
    }
    send(erase);
    const bool written = writeAll(descriptor, text);
    const int error = errno;
    send(status);
    errno = error;
    return written;
}

void Terminal::forget() {
    const std::lock_guard forgetLock(lock_);
    status_.clear();
}

void Terminal::finish(const std::string& line) {
    const std::lock_guard finishLock(lock_);
    std::string sequence;
    appendErase(sequence);
    if (sequence.empty()) {
        sequence += '\r';
    }
    sequence += line;
    sequence += "\033[K\n";
    if (cursorHidden_) {
        sequence += showCursor;
        cursorHidden_ = false;
    }
    status_.clear();
    send(sequence);
}

void Terminal::clear(std::chrono::milliseconds patience) {
    if (!lockWithin(lock_, patience)) {
        return;
    }
    const std::lock_guard clearLock(lock_, std::adopt_lock);
    erase();
}

void Terminal::clearForGood(std::chrono::milliseconds patience) {
    // Held for good, if taken: the process is about to end.
    if (lockWithin(lock_, patience)) {
        erase();
    }
}

void Terminal::erase() {
    std::string sequence;
    appendErase(sequence);
    if (cursorHidden_) {
        sequence += showCursor;
        cursorHidden_ = false;
    }
    status_.clear();
    send(sequence);
}

}  // namespace Sha256Tree
