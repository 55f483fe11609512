// SPDX-License-Identifier: Apache-2.0
// The command line of sha256tree, parsed the way coreutils tools parse
// theirs (getopt_long), and what it decides when an option is left out.
#pragma once

#include <string>
#include <vector>

namespace Sha256Tree {

/// The program's name in messages, whatever the path it was started by.
inline constexpr const char* programName = "sha256tree";

/// How progress is shown on standard error.
enum class ProgressMode { Bar, Plain, None };

/// How digests are written, and how lists are checked, as sha256sum's
/// options of the same names decide.
struct OutputStyle {
    bool check = false;   // -c: the paths are lists to verify
    bool tag = false;     // --tag: "SHA256 (NAME) = DIGEST"
    bool zero = false;    // -z: lines end with NUL, names unescaped
    bool binary = false;  // -b: "DIGEST *NAME", the name marked read in binary
    // Check mode only.
    bool quiet = false;   // no "OK" lines
    bool status = false;  // nothing on standard output
    bool warn = false;    // a message for each malformed line
    bool strict = false;  // a malformed line makes the run fail
    bool ignoreMissing = false;
};

struct Options {
    unsigned jobs = 1;
    ProgressMode progress = ProgressMode::None;
    OutputStyle style;
    // In the order given; "-" stands for standard input. In check mode,
    // the lists.
    std::vector<std::string> paths;
    // Standard input was closed when the program started (`<&-`).
    bool standardInputClosed = false;
};

/// Says that standard input was read, as a "-" or a list; thread-safe.
void markStandardInputRead();
/// Whether it was.
bool standardInputRead();

/// Parses the command line. Prints the help or the version and exits 0 when
/// asked to; prints the fault and a hint, and exits 1, on a bad option.
///
/// Left out, the jobs are the CPUs this process may run on; the progress is
/// a bar if standard error is a terminal, else none; the paths are "-" if
/// standard input is not a terminal, else "." (in check mode, always "-").
Options parseOptions(int argc, char** argv);

/// Returns the number of CPUs the calling thread may run on (its affinity
/// mask, which taskset and cgroup cpusets narrow), at least 1.
unsigned availableCpus();

}  // namespace Sha256Tree
