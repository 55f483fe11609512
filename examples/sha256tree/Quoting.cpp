// SPDX-License-Identifier: Apache-2.0
#include "Quoting.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>

namespace Sha256Tree {

namespace {

// What one character of a name asks of the quoting. The rules are those of
// coreutils' shell-escape style, byte for byte: a name is left bare unless a
// character in it is special to a shell, needs an escape, or is a quote.
struct Character {
    std::size_t length = 1;  // in bytes
    bool special = false;    // forces quotes around the name
    bool escape = false;     // unprintable: written as $'\ooo'
    bool quote = false;      // a single quote
    // Whether it can stand inside double quotes unchanged. A name with a
    // single quote goes in double quotes when all its characters can.
    bool doubleQuotable = true;
};

// Classifies the character starting at `at`, which is not plain ASCII
// punctuation or alphanumeric, by whether the locale can print it.
Character classifyOther(std::string_view name, std::size_t at) {
    Character character;
    const auto byte = static_cast<unsigned char>(name[at]);
    bool printable = false;
    if (MB_CUR_MAX == 1) {
        printable = std::isprint(byte) != 0;
    } else {
        std::mbstate_t state{};
        wchar_t wide = 0;
        // Thread-safe with a state of our own.
        // NOLINTNEXTLINE(concurrency-mt-unsafe)
        const std::size_t length = std::mbrtowc(&wide, name.data() + at, name.size() - at, &state);
        if (length == static_cast<std::size_t>(-2)) {
            // Cut short by the end of the name: every byte left is escaped.
            character.length = name.size() - at;
        } else if (length != static_cast<std::size_t>(-1) && length != 0) {
            character.length = length;
            printable = std::iswprint(static_cast<std::wint_t>(wide)) != 0;
        }
    }
    character.escape = !printable;
    character.special = !printable;
    character.doubleQuotable = printable;
    return character;
}

Character classify(std::string_view name, std::size_t at) {
    Character character;
    const char c = name[at];
    switch (c) {
        case '\a':
        case '\b':
        case '\f':
        case '\n':
        case '\r':
        case '\t':
        case '\v':
            character.escape = true;
            character.special = true;
            character.doubleQuotable = false;
            break;
        case '{':
        case '}':
            // Special only as a whole word, where a shell would expand it.
            character.special = name.size() == 1;
            character.doubleQuotable = character.special;
            break;
        case '#':
        case '~':
            // Special only where a word starts: a comment, a home directory.
            character.special = at == 0;
            character.doubleQuotable = character.special;
            break;
        case ' ':
        case ':':  // quoted too, so that "name: reason" cannot be misread
            character.special = true;
            break;
        case '\\':
        case '!':
        case '"':
        case '$':
        case '&':
        case '(':
        case ')':
        case '*':
        case ';':
        case '<':
        case '=':
        case '>':
        case '?':
        case '[':
        case '^':
        case '`':
        case '|':
            character.special = true;
            character.doubleQuotable = false;
            break;
        case '\'':
            character.special = true;
            character.quote = true;
            break;
        case '%':
        case '+':
        case ',':
        case '-':
        case '.':
        case '/':
        case ']':
        case '_':
            break;
        default:
            if (std::isalnum(static_cast<unsigned char>(c)) == 0 ||
                static_cast<unsigned char>(c) >= 0x80) {
                return classifyOther(name, at);
            }
    }
    return character;
}

void appendEscaped(std::string& quoted, std::string_view bytes) {
    for (const char c : bytes) {
        quoted += '\\';
        switch (c) {
            case '\a':
                quoted += 'a';
                break;
            case '\b':
                quoted += 'b';
                break;
            case '\f':
                quoted += 'f';
                break;
            case '\n':
                quoted += 'n';
                break;
            case '\r':
                quoted += 'r';
                break;
            case '\t':
                quoted += 't';
                break;
            case '\v':
                quoted += 'v';
                break;
            default: {
                char octal[4];
                std::snprintf(octal, sizeof octal, "%03o",
                              static_cast<unsigned>(static_cast<unsigned char>(c)));
                quoted += octal;
            }
        }
    }
}

}  // namespace

std::string quoteName(std::string_view name) {
    bool needsQuotes = name.empty();
    bool hasQuote = false;
    bool doubleQuotable = true;
    bool endsEscaped = false;
    for (std::size_t at = 0; at < name.size();) {
        const Character character = classify(name, at);
        needsQuotes = needsQuotes || character.special;
        hasQuote = hasQuote || character.quote;
        doubleQuotable = doubleQuotable && character.doubleQuotable;
        endsEscaped = character.escape;
        at += character.length;
    }
    if (!needsQuotes) {
        return std::string(name);
    }
    if (hasQuote && doubleQuotable) {
        return "\"" + std::string(name) + "\"";
    }
    // Single quotes throughout. A run of unprintable characters closes them
    // and goes into $'...'; the next printable character reopens them, and a
    // single quote is written '\'' (whose first quote also ends a $'...').
    //
    // coreutils 9.1 sizes a name with a single quote in a first pass, then
    // writes it in a second that starts in the state the first ended in: a
    // name ending in $'...' is written as if one were open at its start, so
    // "a'b\001" gives '''a'\''b'$'\001', and "\001'\001" gives a quoting that
    // no longer reads back as the name. Messages are compared with
    // sha256sum's, so we write them the same way.
    std::string quoted = "'";
    bool inEscape = hasQuote && endsEscaped;
    for (std::size_t at = 0; at < name.size();) {
        const Character character = classify(name, at);
        const std::string_view bytes = name.substr(at, character.length);
        if (character.escape) {
            if (!inEscape) {
                quoted += "'$'";
                inEscape = true;
            }
            appendEscaped(quoted, bytes);
        } else if (character.quote) {
            quoted += "'\\''";
            inEscape = false;
        } else {
            if (inEscape) {
                quoted += "''";
                inEscape = false;
            }
            quoted += bytes;
        }
        at += character.length;
    }
    quoted += '\'';
    return quoted;
}

namespace {

bool needsEscape(std::string_view name) {
    return name.find_first_of("\\\n\r") != std::string_view::npos;
}

void appendName(std::string& line, std::string_view name, bool escaped) {
    if (!escaped) {
        line += name;
        return;
    }
    for (const char c : name) {
        switch (c) {
            case '\\':
                line += "\\\\";
                break;
            case '\n':
                line += "\\n";
                break;
            case '\r':
                line += "\\r";
                break;
            default:
                line += c;
        }
    }
}

}  // namespace

void appendDigestLine(std::string& line, std::string_view hexDigest, std::string_view name,
                      const OutputStyle& style) {
    const bool escaped = !style.zero && needsEscape(name);
    if (escaped) {
        line += '\\';
    }
    if (style.tag) {
        line += "SHA256 (";
        appendName(line, name, escaped);
        line += ") = ";
        line += hexDigest;
    } else {
        line += hexDigest;
        line += style.binary ? " *" : "  ";
        appendName(line, name, escaped);
    }
    line += style.zero ? '\0' : '\n';
}

void appendCheckLine(std::string& line, std::string_view name, std::string_view verdict) {
    // Only a newline, which would split the line, makes sha256sum -c escape
    // a name; a backslash or carriage return alone is written as it is.
    const bool escaped = name.find('\n') != std::string_view::npos;
    if (escaped) {
        line += '\\';
    }
    appendName(line, name, escaped);
    line += ": ";
    line += verdict;
    line += '\n';
}

}  // namespace Sha256Tree
