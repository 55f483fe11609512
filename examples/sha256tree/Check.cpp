// SPDX-License-Identifier: Apache-2.0
#include "Check.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <stdio_ext.h>
#include <sys/stat.h>

#include "Feed.h"
#include "Hashing.h"
#include "Output.h"
#include "ProgressTree.h"
#include "Quoting.h"

namespace Sha256Tree {

namespace {

// The parsing below follows sha256sum's own, step by step and in its
// order, with its quirks: a line is accepted or refused for the same
// reasons, and the same bytes make the name.

constexpr std::size_t hexDigits = 64;
// The digest, a space and a name of at least one byte.
constexpr std::size_t shortestLine = hexDigits + 2;

bool isWhite(char c) { return c == ' ' || c == '\t'; }

// Every line's 64 digits are read twice, by the reader and by the thread
// that sums the lists ahead for the display, so the loops over them below
// have no branch or table, and work a byte at a time, which the compiler
// turns into a few vector operations: looking the digits up one by one
// cost more than the rest of a line's parsing.

// Nonzero if `c` is not a hexadecimal digit.
unsigned char notHexDigit(unsigned char c) {
    const auto digit = static_cast<unsigned char>(static_cast<unsigned char>(c - '0') < 10);
    const auto letter =
        static_cast<unsigned char>(static_cast<unsigned char>((c | 0x20u) - 'a') < 6);
    return static_cast<unsigned char>((digit | letter) ^ 1u);
}

// Exactly the digest's digits, then the end of the string; `available` is
// how many bytes may be read before that end.
bool isDigest(const char* text, std::size_t available) {
    if (available < hexDigits) {
        return false;  // the string ends within the digits
    }
    unsigned char notHex = 0;
    for (std::size_t i = 0; i < hexDigits; ++i) {
        notHex |= notHexDigit(static_cast<unsigned char>(text[i]));
    }
    return notHex == 0 && text[hexDigits] == '\0';
}

// The digest of 64 digits that isDigest() accepted: '0'-'9' hold their
// value in their low four bits, and 'a'-'f' and 'A'-'F', whose bit 6 is
// set, nine less.
Digest parseDigest(const char* text) {
    const auto value = [](char digit) {
        const auto c = static_cast<unsigned char>(digit);
        return static_cast<unsigned char>((c & 0xfu) + 9u * (c >> 6u));
    };
    Digest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        digest[i] = static_cast<unsigned char>(value(text[2 * i]) << 4u | value(text[2 * i + 1]));
    }
    return digest;
}

// Undoes the escaping of \\, \n and \r in place; false for any other
// escape, a backslash at the end, or a NUL.
bool unescapeName(char* text, std::size_t length) {
    char* out = text;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == '\0') {
            return false;
        }
        if (text[i] != '\\') {
            *out++ = text[i];
            continue;
        }
        if (i == length - 1) {
            return false;
        }
        ++i;
        switch (text[i]) {
            case 'n':
                *out++ = '\n';
                break;
            case 'r':
                *out++ = '\r';
                break;
            case '\\':
                *out++ = '\\';
                break;
            default:
                return false;
        }
    }
    if (out < text + length) {
        *out = '\0';
    }
    return true;
}

// "NAME) = DIGEST", after "SHA256 (": the name ends at the last ')'.
bool splitTagged(char* text, std::size_t length, const char*& digest, char*& name, bool escaped) {
    if (length == 0) {
        return false;
    }
    std::size_t i = length - 1;
    while (i != 0 && text[i] != ')') {
        --i;
    }
    if (text[i] != ')') {
        return false;
    }
    name = text;
    if (escaped && !unescapeName(text, i)) {
        return false;
    }
    text[i++] = '\0';
    while (isWhite(text[i])) {
        ++i;
    }
    if (text[i] != '=') {
        return false;
    }
    ++i;
    while (isWhite(text[i])) {
        ++i;
    }
    digest = text + i;
    return isDigest(digest, length - i);
}

// A list, read by one thread only: without stdio's lock around each line.
std::FILE* openList(const std::string& list) {
    std::FILE* stream = std::fopen(list.c_str(), "r");
    if (stream != nullptr) {
        __fsetlocking(stream, FSETLOCKING_BYCALLER);
    }
    return stream;
}

// Reads the next line of a list into `line`, without its line end (LF or
// CRLF), and ends it with a NUL; returns its length, 0 for a comment or an
// empty line, -1 at the end of the list.
ssize_t readListLine(char*& line, std::size_t& allocated, FILE* stream) {
    ssize_t length = getline(&line, &allocated, stream);
    if (length <= 0) {
        return -1;
    }
    if (line[0] == '#') {
        return 0;
    }
    length -= line[length - 1] == '\n' ? 1 : 0;
    length -= line[length - (length > 0 ? 1 : 0)] == '\r' ? 1 : 0;
    line[length] = '\0';
    return length;
}

// A line's digest and name, or false if it is not well formed. `reversed`
// is sha256sum's memory, across lines and lists, of whether the first
// line of the untagged form had its name after one space ("DIGEST NAME",
// as BSD's `-r` writes), 1, or after two or a '*', 0; -1 before.
bool splitLine(char* text, std::size_t length, const char*& digest, char*& name, int& reversed) {
    bool escaped = false;
    std::size_t i = 0;
    while (isWhite(text[i])) {
        ++i;
    }
    if (text[i] == '\\') {
        ++i;
        escaped = true;
    }
    if (std::strncmp(text + i, "SHA256", 6) == 0) {
        i += 6;
        if (text[i] == ' ') {
            ++i;
        }
        if (text[i] != '(') {
            return false;
        }
        ++i;
        return splitTagged(text + i, length - i, digest, name, escaped);
    }
    if (length - i < shortestLine + (text[i] == '\\' ? 1 : 0)) {
        return false;
    }
    char* start = text + i;
    i += hexDigits;
    if (!isWhite(text[i])) {
        return false;
    }
    text[i++] = '\0';
    if (!isDigest(start, hexDigits)) {
        return false;
    }
    digest = start;
    if (length - i == 1 || (text[i] != ' ' && text[i] != '*')) {
        if (reversed == 0) {
            return false;
        }
        reversed = 1;
    } else if (reversed != 1) {
        reversed = 0;
        ++i;  // the text or binary marker, the same on this system
    }
    name = text + i;
    return !escaped || unescapeName(text + i, length - i);
}

std::uint64_t sizeOf(const char* name) {
    struct stat status {};
    if (std::strcmp(name, "-") != 0 && stat(name, &status) == 0 && S_ISREG(status.st_mode)) {
        return static_cast<std::uint64_t>(status.st_size);
    }
    return Hasher::unknownSize;
}

class ListReader {
public:
    ListReader(const OutputStyle& style, bool sizes, Feed& feed)
        : style_(style), sizes_(sizes), feed_(feed) {}
    ListReader(const ListReader&) = delete;
    ListReader& operator=(const ListReader&) = delete;
    ~ListReader() { std::free(line_); }  // NOLINT(cppcoreguidelines-no-malloc): getline's

    void read(const std::string& list);

private:
    const OutputStyle& style_;
    const bool sizes_;
    Feed& feed_;
    int reversed_ = -1;
    std::uint64_t files_ = 0;           // well-formed lines so far, in every list
    bool standardInputListed_ = false;  // a listed "-" was handed on
    char* line_ = nullptr;              // getline's buffer, kept from list to list
    std::size_t allocated_ = 0;
};

void ListReader::read(const std::string& list) {
    const bool standardInput = list == "-";
    const std::string name = standardInput ? "standard input" : list;
    if (standardInput && standardInputListed_) {
        // A listed "-" reads standard input as it is hashed: that must be
        // over before the list is read from it, as it is in sha256sum.
        feed_.drain();
    }
    if (standardInput) {
        markStandardInputRead();
    }
    std::FILE* stream = standardInput ? stdin : openList(list);
    if (stream == nullptr) {
        feed_.note(failureMessage(list, errno), true);
        return;
    }
    std::uint64_t lineNumber = 0;
    std::uint64_t malformed = 0;
    bool wellFormed = false;
    for (;;) {
        ++lineNumber;
        const ssize_t length = readListLine(line_, allocated_, stream);
        if (length < 0) {
            break;
        }
        if (length == 0) {
            continue;
        }
        const char* digest = nullptr;
        char* file = nullptr;
        if (!splitLine(line_, static_cast<std::size_t>(length), digest, file, reversed_) ||
            (standardInput && std::strcmp(file, "-") == 0)) {
            ++malformed;
            if (style_.warn) {
                feed_.note(std::string(programName) + ": " + quoteName(name) + ": " +
                               std::to_string(lineNumber) +
                               ": improperly formatted SHA256 checksum line\n",
                           false);
            }
            continue;
        }
        wellFormed = true;
        standardInputListed_ = standardInputListed_ || std::strcmp(file, "-") == 0;
        feed_.listedFile(file, sizes_ ? sizeOf(file) : Hasher::unknownSize, parseDigest(digest),
                         files_++);
        if (!feed_.wantsMore()) {
            break;
        }
    }
    int error = std::ferror(stream) != 0 ? -1 : 0;
    if (standardInput) {
        std::clearerr(stream);
    } else if (std::fclose(stream) != 0 && error == 0) {
        error = errno;
    }
    feed_.listEnd(name, malformed, wellFormed, error);
}

}  // namespace

bool canSumLists(const std::vector<std::string>& lists) {
    for (const std::string& list : lists) {
        struct stat status {};
        if (list == "-" || stat(list.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
            return false;
        }
    }
    return true;
}

void sumLists(const std::vector<std::string>& lists, Tally& tally, const std::atomic<bool>& stop) {
    int reversed = -1;
    char* line = nullptr;
    std::size_t allocated = 0;
    bool complete = true;
    std::uint64_t files = 0;
    for (const std::string& list : lists) {
        std::FILE* stream = openList(list);
        if (stream == nullptr) {
            continue;  // the reader reports it
        }
        for (;;) {
            if (stop) {
                complete = false;
                break;
            }
            const ssize_t length = readListLine(line, allocated, stream);
            if (length < 0) {
                break;
            }
            if (length == 0) {
                continue;
            }
            const char* digest = nullptr;
            char* file = nullptr;
            if (splitLine(line, static_cast<std::size_t>(length), digest, file, reversed)) {
                if (tally.isSampled(files)) {
                    const std::uint64_t size = sizeOf(file);
                    const std::uint64_t bytes = size == Hasher::unknownSize ? 0 : size;
                    tally.listedSize(bytes,
                                     static_cast<std::uint64_t>(ProgressTree::unitsFor(bytes)));
                }
                tally.listedFile();
                ++files;
            }
        }
        std::fclose(stream);
    }
    std::free(line);  // NOLINT(cppcoreguidelines-no-malloc): getline's
    if (complete) {
        tally.listedDone();
    }
}

void readLists(const std::vector<std::string>& lists, const OutputStyle& style, bool sizes,
               Feed& feed) {
    ListReader reader(style, sizes, feed);
    for (const std::string& list : lists) {
        if (!feed.wantsMore()) {
            break;
        }
        reader.read(list);
        feed.pathDone();
    }
}

}  // namespace Sha256Tree
