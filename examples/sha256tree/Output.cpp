#include "Output.h"

#include <cerrno>
#include <csignal>
#include <system_error>

#include <unistd.h>

#include "Control.h"
#include "Options.h"
#include "Quoting.h"
#include "Terminal.h"

namespace Sha256Tree {

namespace {

// Lines are gathered into writes of up to this much, and written no later
// than `flushDelay` after the first of them: soon enough for a reader to see
// each as it comes, few enough writes to cost nothing.
constexpr std::size_t bufferBytes = std::size_t{64} * 1024;
constexpr auto flushDelay = std::chrono::milliseconds(20);

// How long the output sleeps while lines keep coming. Asking the workers to
// wake it for the next line would cost one of them a system call a file
// when files are small; looking again a millisecond later collects hundreds.
constexpr auto pollInterval = std::chrono::milliseconds(1);

// How long a dying run waits for the terminal, which a blocked write may
// hold.
constexpr auto terminalPatience = std::chrono::milliseconds(500);

// The digest as sha256sum writes it: 64 lowercase hexadecimal digits.
std::string_view toHex(const Digest& digest, char (&hex)[64]) {
    static const char digits[] = "0123456789abcdef";
    std::size_t at = 0;
    for (const unsigned char byte : digest) {
        hex[at++] = digits[byte >> 4u];
        hex[at++] = digits[byte & 0xfu];
    }
    return {hex, sizeof hex};
}

}  // namespace

std::string failureMessage(const std::string& path, int error) {
    // std::error_code gives the system's words without strerror's shared
    // buffer: entries fail on any thread.
    return std::string(programName) + ": " + quoteName(path) + ": " +
           std::error_code(error, std::generic_category()).message() + "\n";
}

Output::Output(Window& window, Terminal* terminal)
    : window_(window),
      terminal_(terminal),
      outputOnTerminal_(terminal != nullptr && terminal->isTerminal() &&
                        isatty(STDOUT_FILENO) != 0) {
    buffer_.reserve(bufferBytes + 4096);
}

void Output::run() {
    bool lively = false;
    for (;;) {
        if (Entry* entry = window_.next()) {
            take(*entry);
            window_.release();
            continue;
        }
        if (window_.drained()) {
            break;
        }
        if (!buffer_.empty() && std::chrono::steady_clock::now() - bufferedSince_ >= flushDelay) {
            flush();
        }
        if (lively) {
            std::this_thread::sleep_for(pollInterval);
            lively = window_.next() != nullptr;
            continue;
        }
        // Nothing came for a while (a big file is being hashed, or the walk
        // is slow): write what is gathered, and sleep until the next line.
        flush();
        window_.waitForNext();
        lively = true;
    }
    flush();
}

void Output::take(Entry& entry) {
    if (writeFailed_) {
        return;
    }
    if (entry.kind == Entry::Kind::Failure || entry.error != 0) {
        // In its place among the lines, as sha256sum reports it.
        flush();
        message(failureMessage(entry.path, entry.error));
        failed_ = true;
        return;
    }
    if (buffer_.empty()) {
        bufferedSince_ = std::chrono::steady_clock::now();
    }
    char hex[64];
    appendDigestLine(buffer_, toHex(entry.digest, hex), entry.path);
    if (buffer_.size() >= bufferBytes) {
        flush();
    }
}

void Output::flush() {
    if (buffer_.empty() || writeFailed_) {
        buffer_.clear();
        return;
    }
    int error = 0;
    {
        const std::lock_guard writeLock(writing_);
        if (stopped_) {
            return;
        }
        const bool written = outputOnTerminal_ ? terminal_->writeAbove(STDOUT_FILENO, buffer_)
                                               : writeAll(STDOUT_FILENO, buffer_);
        error = written ? 0 : errno;
    }
    buffer_.clear();
    if (error == 0) {
        return;
    }
    if (error == EPIPE && !isIgnored(SIGPIPE)) {
        // The reader is gone (`| head`): end as sha256sum does, killed by
        // SIGPIPE, with the display cleared first.
        if (terminal_ != nullptr) {
            terminal_->clear(terminalPatience);
        }
        dieOf(SIGPIPE);
    }
    // sha256sum's words. Nothing more can be written: the rest of the run
    // is not worth doing.
    writeFailed_ = true;
    failed_ = true;
    message(std::string(programName) + ": write error\n");
    window_.abandon();
}

void Output::message(const std::string& text) {
    const std::lock_guard writeLock(writing_);
    if (stopped_) {
        return;
    }
    if (terminal_ != nullptr) {
        terminal_->writeAbove(STDERR_FILENO, text);
    } else {
        static_cast<void>(writeAll(STDERR_FILENO, text));
    }
}

void Output::stopWriting(std::chrono::milliseconds patience) {
    // Held for good, if taken: the process is about to end.
    static_cast<void>(lockWithin(writing_, patience));
    stopped_ = true;
}

}  // namespace Sha256Tree
