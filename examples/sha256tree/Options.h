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

struct Options {
    unsigned jobs = 1;
    ProgressMode progress = ProgressMode::None;
    // In the order given; "-" stands for standard input.
    std::vector<std::string> paths;
};

/// Parses the command line. Prints the help or the version and exits 0 when
/// asked to; prints the fault and a hint, and exits 1, on a bad option.
///
/// Left out, the jobs are the CPUs this process may run on; the progress is
/// a bar if standard error is a terminal, else none; the paths are "-" if
/// standard input is not a terminal, else ".".
Options parseOptions(int argc, char** argv);

/// Returns the number of CPUs the calling thread may run on (its affinity
/// mask, which taskset and cgroup cpusets narrow), at least 1.
unsigned availableCpus();

}  // namespace Sha256Tree
