// SPDX-License-Identifier: Apache-2.0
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

// While lines keep coming, the output waits for this many more, not for the
// next one: asking the workers to wake it for each line would cost one of
// them a system call a file when files are small.
constexpr std::uint64_t lumpEntries = 256;
// The most lines taken from the window at once.
constexpr std::size_t runEntries = 256;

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

std::string writeErrorMessage(int error) {
    // sha256sum's stdio finds a full disk at its first write, the reason
    // lost by then, and a closed descriptor only when it closes, with it.
    return std::string(programName) + ": write error" +
           (error == EBADF ? ": " + std::error_code(error, std::generic_category()).message()
                           : std::string()) +
           "\n";
}

std::string failureMessage(const std::string& path, int error) {
    // std::error_code gives the system's words without strerror's shared
    // buffer: entries fail on any thread.
    return std::string(programName) + ": " + quoteName(path) + ": " +
           std::error_code(error, std::generic_category()).message() + "\n";
}

Output::Output(Window& window, Terminal* terminal, const OutputStyle& style)
    : window_(window),
      terminal_(terminal),
      style_(style),
      outputOnTerminal_(terminal != nullptr && terminal->isTerminal() &&
                        isatty(STDOUT_FILENO) != 0) {
    buffer_.reserve(bufferBytes + 4096);
}

void Output::run() {
    bool lively = false;
    for (;;) {
        // The lines done, in order, a run at a time: two locks a run rather
        // than two a line.
        if (const std::size_t count = window_.nextDone(runEntries)) {
            for (std::size_t i = 0; i < count; ++i) {
                take(window_.at(window_.released() + i));
            }
            window_.releaseRun(count);
            continue;
        }
        if (window_.drained()) {
            break;
        }
        if (!buffer_.empty() && std::chrono::steady_clock::now() - bufferedSince_ >= flushDelay) {
            flush();
        }
        if (lively) {
            // At the latest when the gathered lines are due.
            lively =
                window_.waitForLump(lumpEntries, std::chrono::steady_clock::now() + flushDelay);
            continue;
        }
        // Nothing came for a while (a big file is being hashed, or the walk
        // is slow): write what is gathered, and sleep until the next line.
        flush();
        window_.waitForNext();
        lively = true;
    }
    flush();
    if (writeError_ != 0) {
        // Last, after every other message, as sha256sum finds it when it
        // closes its output.
        message(writeErrorMessage(writeError_));
    }
}

void Output::take(Entry& entry) {
    if (entry.kind == Entry::Kind::Note) {
        flush();
        message(entry.path);
        if (entry.failure) {
            failed_ = true;
        }
        return;
    }
    if (entry.kind == Entry::Kind::ListEnd) {
        closeList(entry);
        return;
    }
    if (entry.verify) {
        takeChecked(entry);
        return;
    }
    if (entry.kind == Entry::Kind::Failure || entry.error != 0) {
        // In its place among the lines, as sha256sum reports it.
        flush();
        message(failureMessage(entry.path, entry.error));
        failed_ = true;
        return;
    }
    startLine();
    char hex[64];
    appendDigestLine(buffer_, toHex(entry.digest, hex), entry.path, style_);
    endLine();
}

void Output::startLine() {
    if (buffer_.empty()) {
        bufferedSince_ = std::chrono::steady_clock::now();
    }
}

void Output::endLine() {
    if (buffer_.size() >= bufferBytes) {
        flush();
    }
}

// As sha256sum -c reports a listed file: a failure to read it on standard
// error, then its verdict on standard output, unless --status or (for a
// match) --quiet; a missing file not at all with --ignore-missing.
void Output::takeChecked(const Entry& entry) {
    std::string_view verdict;
    if (entry.error != 0) {
        if (style_.ignoreMissing && entry.error == ENOENT) {
            return;
        }
        flush();
        message(failureMessage(entry.path, entry.error));
        ++list_.unreadable;
        verdict = "FAILED open or read";
    } else if (entry.digest == entry.expected) {
        list_.matched = true;
        if (style_.quiet) {
            return;
        }
        verdict = "OK";
    } else {
        ++list_.mismatched;
        verdict = "FAILED";
    }
    if (style_.status) {
        return;
    }
    startLine();
    appendCheckLine(buffer_, entry.path, verdict);
    endLine();
}

// A list's closing warnings, in sha256sum's words and order, and whether it
// passed: every listed file read and matched, at least one well-formed line
// and one file verified, and with --strict no malformed line.
void Output::closeList(const Entry& entry) {
    const ListCounts counts = list_;
    list_ = ListCounts{};
    flush();
    const std::string prefix = std::string(programName) + ": ";
    if (entry.error != 0) {
        message(entry.error < 0 ? prefix + quoteName(entry.path) + ": read error\n"
                                : failureMessage(entry.path, entry.error));
        failed_ = true;
        return;
    }
    if (!entry.wellFormed) {
        message(prefix + quoteName(entry.path) + ": no properly formatted checksum lines found\n");
        failed_ = true;
        return;
    }
    if (!style_.status) {
        const auto warn = [&](std::uint64_t count, const char* one, const char* many) {
            if (count != 0) {
                message(prefix + "WARNING: " + std::to_string(count) + ' ' +
                        (count == 1 ? one : many) + '\n');
            }
        };
        warn(entry.malformed, "line is improperly formatted", "lines are improperly formatted");
        warn(counts.unreadable, "listed file could not be read", "listed files could not be read");
        warn(counts.mismatched, "computed checksum did NOT match",
             "computed checksums did NOT match");
        if (style_.ignoreMissing && !counts.matched) {
            message(prefix + quoteName(entry.path) + ": no file was verified\n");
        }
    }
    if (!counts.matched || counts.mismatched != 0 || counts.unreadable != 0 ||
        (style_.strict && entry.malformed != 0)) {
        failed_ = true;
    }
}

void Output::flush() {
    if (buffer_.empty() || writeError_ != 0) {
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
            terminal_->clearForGood(terminalPatience);
        }
        dieOf(SIGPIPE);
    }
    // As sha256sum does, the run goes on without standard output: every
    // file's failure and every list's warnings are still reported, and the
    // status counts them, whatever becomes of the digests.
    writeError_ = error;
    failed_ = true;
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
