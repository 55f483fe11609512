// SPDX-License-Identifier: Apache-2.0
// How sha256tree writes a file's name: in a message, quoted as GNU coreutils
// quotes it, and in an output line, escaped as sha256sum escapes it, so that
// both read exactly like sha256sum's.
#pragma once

#include <string>
#include <string_view>

#include "Options.h"

namespace Sha256Tree {

/// Returns `name` as coreutils 9.1 shows it in a message (its `quotef`): as
/// it is when a shell would read it back unchanged, else in single quotes,
/// with unprintable characters as $'\n' or $'\303', or in double quotes when
/// that spares escaping a single quote. What is printable follows the
/// LC_CTYPE locale, as in coreutils; call setlocale first.
std::string quoteName(std::string_view name);

/// Appends to `line` what sha256sum prints for a file, in `style`: the
/// hexadecimal digest, two spaces (a space and '*' with -b), the name and a
/// newline. A name holding a backslash, newline or carriage return has them
/// escaped (\\, \n, \r) and the line starts with a backslash, so that
/// `sha256sum -c` reads the name back.
///
/// --tag writes sha256sum --tag's form, "SHA256 (NAME) = DIGEST", escaped
/// the same way. -z ends the line with NUL and escapes nothing.
void appendDigestLine(std::string& line, std::string_view hexDigest, std::string_view name,
                      const OutputStyle& style);

/// Appends what sha256sum -c prints for a listed file: the name, ": ",
/// `verdict` ("OK", "FAILED"...) and a newline. A name holding a newline is
/// escaped as above, after a backslash; any other is written as it is.
void appendCheckLine(std::string& line, std::string_view name, std::string_view verdict);

}  // namespace Sha256Tree
