// SPDX-License-Identifier: Apache-2.0
#include "Options.h"

#include <TvrnMxFoundation/MxFoundationVersion.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Output.h"

#include <getopt.h>
#include <sched.h>
#include <unistd.h>

namespace Sha256Tree {

namespace {

// The library this program was built against; its own version is the same,
// since it is released with the library.
constexpr const char* version = TVRN_MX_FOUNDATION_VERSION_STRING;

// The text is a printf format: its four %s each take one programName from the end of the call, so
// a new example line needs another argument, and a literal percent sign is written twice. Whether
// the text got out is not checked here but by exitAfterWriting(), which the option loop calls
// next.
void printHelp() {
    std::printf(
        "Usage: %s [OPTION]... [PATH]...\n"
        "  or:  %s -c [OPTION]... [FILE]...\n"
        "Print SHA256 checksums of every regular file under each PATH, as sha256sum\n"
        "prints them: PATHs in the order given, and the files of each in byte order\n"
        "of their names, as `find PATH -type f | LC_ALL=C sort` lists them.\n"
        "Digests are printed as soon as their turn comes.\n"
        "\n"
        "With no PATH, or when PATH is -, read standard input. With no PATH and\n"
        "standard input a terminal, hash the current directory.\n"
        "\n"
        "  -b, --binary          read in binary mode: mark each line's name with '*'\n"
        "  -c, --check           read checksums from the FILEs and check them, as\n"
        "                          sha256sum -c does, many files at a time\n"
        "  -j, --jobs=N          hash N files at a time (default: one per CPU this\n"
        "                          process may run on)\n"
        "      --tag             create a BSD-style checksum\n"
        "  -t, --text            read in text mode (default)\n"
        "  -z, --zero            end each output line with NUL, not newline,\n"
        "                          and disable file name escaping\n"
        "      --progress=MODE   show progress on standard error: bar, a live view\n"
        "                          that fits the terminal; plain, a line every 10%%;\n"
        "                          none; auto (default), a bar on a terminal, else none\n"
        "\n"
        "The following five options are useful only when verifying checksums:\n"
        "      --ignore-missing  don't fail or report status for missing files\n"
        "      --quiet           don't print OK for each successfully verified file\n"
        "      --status          don't output anything, status code shows success\n"
        "      --strict          exit non-zero for improperly formatted checksum lines\n"
        "  -w, --warn            warn about improperly formatted checksum lines\n"
        "\n"
        "  -h, --help            display this help and exit\n"
        "      --version         output version information and exit\n"
        "\n"
        "Symbolic links named as PATH are followed; those met while walking are not.\n"
        "Special files met while walking (FIFOs, sockets, devices) are skipped; named\n"
        "as PATH, they are read. The exit status is 1 if any file could not be read\n"
        "or the output could not be written, else 0. When checking, it is 1 also if\n"
        "a digest did not match, or a list held no properly formatted line.\n"
        "\n"
        "Examples:\n"
        "  %s DIR > sums     record the digests of every file under DIR\n"
        "  %s -c sums        check them later, after a copy or a backup\n",
        programName, programName, programName, programName);
}

// The same constant fills both places, as the program and the library share one version.
void printVersion() { std::printf("%s %s\nTvrnMxFoundation %s\n", programName, version, version); }

// Ends after --help or --version: with sha256sum's message and status 1 if
// they could not be written (`--help > /dev/full`, or stdout closed).
[[noreturn]] void exitAfterWriting() {
    // Cleared so that the message below cannot give the errno of some earlier, unrelated call.
    errno = 0;
    // Short output sits in stdio's buffer, so a full disk may show only at this flush. ferror()
    // adds the failures of writes made before it, since the stream's error flag stays set.
    const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    if (failed) {
        const std::string text = writeErrorMessage(errno);
        std::fputs(text.c_str(), stderr);
    }
    std::exit(failed ? EXIT_FAILURE : EXIT_SUCCESS);  // NOLINT(concurrency-mt-unsafe)
}

// Does not return, and its callers lean on that: parseJobs() goes on only with a valid count, and
// parseProgress() ends in this call without a return value.
[[noreturn]] void usageError(const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", programName,
                 message.c_str(), programName);
    std::exit(EXIT_FAILURE);  // NOLINT(concurrency-mt-unsafe): no other thread yet
}

// Takes 1 to 4096, in digits only: "8" gives 8 and "007" gives 7, while "", "0", "+8", "8x" and
// "4097" end the program with the usage message. It never returns 0, which lets parseOptions() use
// 0 for "no -j given".
unsigned parseJobs(const char* text) {
    const std::string value = text;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look bad.
    errno = 0;
    const unsigned long jobs = std::strtoul(value.c_str(), &end, 10);
    // strtoul takes "-1" and " 1"; a count is digits only.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || errno != 0 ||
        jobs == 0 || jobs > 4096) {
        usageError("invalid number of jobs: '" + value + "'");
    }
    return static_cast<unsigned>(jobs);
}

// -b and -t, as sha256sum keeps them: the last of them given, --tag
// counting as -b.
enum class ReadMode { Unset, Text, Binary };

// The options that make no sense together, in sha256sum's order and words.
void checkCombination(const OutputStyle& style, ReadMode mode) {
    // `mode` holds only the last of the mode options, so order matters here: `--tag -t` leaves
    // Text and is refused, while `-t --tag` leaves Binary and passes.
    if (style.tag && mode == ReadMode::Text) {
        usageError("--tag does not support --text mode");
    }
    if (style.zero && style.check) {
        usageError("the --zero option is not supported when verifying checksums");
    }
    // Has to come before the test of `mode` below: --tag itself sets Binary, so `--tag -c` would
    // otherwise be blamed on --binary and --text, which the user never gave.
    if (style.tag && style.check) {
        usageError("the --tag option is meaningless when verifying checksums");
    }
    if (mode != ReadMode::Unset && style.check) {
        usageError("the --binary and --text options are meaningless when verifying checksums");
    }
    // With -c given, the options in the table below are all meaningful, so what follows is for a
    // run that prints checksums.
    if (style.check) {
        return;
    }
    const std::pair<bool, const char*> checkOnly[] = {
        {style.ignoreMissing, "--ignore-missing"},
        {style.status, "--status"},
        {style.warn, "--warn"},
        {style.quiet, "--quiet"},
        {style.strict, "--strict"},
    };
    // The first one set, in the table's order, is the one named: `--strict --warn` without -c
    // complains of --warn. Of status, warn and quiet at most one is still set by now, as each
    // clears the other two when parsed.
    for (const auto& [given, name] : checkOnly) {
        if (given) {
            usageError(std::string("the ") + name +
                       " option is meaningful only when verifying checksums");
        }
    }
}

// What --progress asked for. Auto is settled into one of ProgressMode's values at the end of
// parseOptions(), so the rest of the program is handed a decided mode.
enum class Choice { Auto, Bar, Plain, None };

// The word must match whole: "pla" is refused, although the option's own name may be abbreviated.
Choice parseProgress(const char* text) {
    const std::string mode = text;
    if (mode == "auto") {
        return Choice::Auto;
    }
    if (mode == "bar") {
        return Choice::Bar;
    }
    if (mode == "plain") {
        return Choice::Plain;
    }
    if (mode == "none") {
        return Choice::None;
    }
    usageError("invalid argument '" + mode + "' for '--progress'\n" +
               "Valid arguments are: 'auto', 'bar', 'plain', 'none'");
}

// The long options whose names `word` ("--name" or "--name=value") begins,
// in the table's order: getopt_long's candidates for an abbreviation it
// could not take.
std::vector<const char*> longOptionsBegunBy(const option* table, const std::string& word) {
    // Skips the two dashes and stops before any '=': "--st=x" gives "st". Without an '=' the count
    // wraps to a huge number, which substr cuts to the end of the word. `word` must be at least
    // two characters long, or substr throws.
    const std::string name = word.substr(2, word.find('=') - 2);
    std::vector<const char*> names;
    for (const option* candidate = table; candidate->name != nullptr; ++candidate) {
        // Compares only as many characters as were typed, so "st" finds both "status" and
        // "strict".
        if (std::strncmp(candidate->name, name.c_str(), name.size()) == 0) {
            names.push_back(candidate->name);
        }
    }
    return names;
}

// The full name of the long option getopt_long returns as `value`, which
// its messages give however the option was abbreviated.
std::string longOptionName(const option* table, int value) {
    for (const option* candidate = table; candidate->name != nullptr; ++candidate) {
        if (candidate->val == value) {
            return std::string("--") + candidate->name;
        }
    }
    return {};
}

// Values for options without a short letter. They start at 256, above any character code, so they
// cannot be mistaken for a short option or for the '?' and ':' that getopt_long returns for
// errors.
enum LongOnly : int {
    progressOption = 256,
    versionOption,
    tagOption,
    quietOption,
    statusOption,
    strictOption,
    ignoreMissingOption
};

}  // namespace

namespace {

// Atomic because Hasher::hashStream() sets it on whichever thread hashes "-". It goes from false
// to true and is not set back.
std::atomic<bool> standardInputWasRead{false};

}  // namespace

// Called before the first read, so the flag tells that reading was begun, even if it then fails.
// Relaxed order is enough: the flag stands for itself and no other data is handed over through it.
void markStandardInputRead() { standardInputWasRead.store(true, std::memory_order_relaxed); }

bool standardInputRead() { return standardInputWasRead.load(std::memory_order_relaxed); }

// Counts the CPUs in the affinity mask rather than those of the machine: started under `taskset -c
// 0,1`, it gives 2 however many there are.
unsigned availableCpus() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
        const int count = CPU_COUNT(&cpus);
        if (count > 0) {
            return static_cast<unsigned>(count);
        }
    }
    // Reached when the mask cannot be read, for one if the kernel's is larger than cpu_set_t.
    // hardware_concurrency() may return 0 for "unknown", hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

Options parseOptions(int argc, char** argv) {
    // sha256sum's in its order, which getopt's message for an ambiguous
    // abbreviation follows ("possibilities: '--status' '--strict'"), then
    // this program's own.
    static const option longOptions[] = {
        {"check", no_argument, nullptr, 'c'},
        {"ignore-missing", no_argument, nullptr, ignoreMissingOption},
        {"quiet", no_argument, nullptr, quietOption},
        {"status", no_argument, nullptr, statusOption},
        {"warn", no_argument, nullptr, 'w'},
        {"strict", no_argument, nullptr, strictOption},
        {"tag", no_argument, nullptr, tagOption},
        {"zero", no_argument, nullptr, 'z'},
        {"binary", no_argument, nullptr, 'b'},
        {"text", no_argument, nullptr, 't'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, versionOption},
        {"jobs", required_argument, nullptr, 'j'},
        {"progress", required_argument, nullptr, progressOption},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    // Stands for "not given" until the end, so that the CPUs are counted only when no -j settled
    // the number.
    options.jobs = 0;
    Choice progress = Choice::Auto;
    ReadMode mode = ReadMode::Unset;
    // Our own messages, in getopt's words, so that they name the program as
    // every other message does rather than by the path it was started with.
    opterr = 0;
    for (;;) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread yet
        const int option = getopt_long(argc, argv, ":bcj:htwz", longOptions, nullptr);
        if (option == -1) {
            break;
        }
        switch (option) {
            case 'b':
                mode = ReadMode::Binary;
                break;
            case 't':
                mode = ReadMode::Text;
                break;
            case 'c':
                options.style.check = true;
                break;
            case 'j':
                options.jobs = parseJobs(optarg);
                break;
            case tagOption:
                options.style.tag = true;
                // Overwrites an earlier -t, and is itself overwritten by a later one.
                mode = ReadMode::Binary;
                break;
            case 'z':
                options.style.zero = true;
                break;
            case ignoreMissingOption:
                options.style.ignoreMissing = true;
                break;
            case quietOption:
                // Each of these undoes the other, as in sha256sum.
                options.style.quiet = true;
                options.style.status = false;
                options.style.warn = false;
                break;
            case statusOption:
                options.style.status = true;
                options.style.quiet = false;
                options.style.warn = false;
                break;
            case 'w':
                options.style.warn = true;
                options.style.quiet = false;
                options.style.status = false;
                break;
            case strictOption:
                options.style.strict = true;
                break;
            case progressOption:
                progress = parseProgress(optarg);
                break;
            case 'h':
                printHelp();
                // No break is needed here or after --version, since exitAfterWriting() does not
                // return. Options further along the line are thus not looked at, and those before
                // it are not checked for making sense together.
                exitAfterWriting();
            case versionOption:
                printVersion();
                exitAfterWriting();
            case ':': {
                // The option lacking its argument was the last one taken;
                // a long one is named in full, however it was abbreviated.
                const std::string given = argv[optind - 1];
                // Tells `--jobs` from `-j`, or from a cluster such as `-bj`, by the two dashes at
                // the start. For "--jo", optopt is 'j' and the message names '--jobs'.
                if (given.rfind("--", 0) == 0) {
                    usageError("option '" + longOptionName(longOptions, optopt) +
                               "' requires an argument");
                }
                usageError(std::string("option requires an argument -- '") +
                           static_cast<char>(optopt) + "'");
            }
            // getopt_long returns '?' for several errors, told apart by optopt: 0 for a long
            // option that is unknown or ambiguous, the option's value for a long one given an
            // unwanted argument (`--check=x`), and the character itself for an unknown short one
            // (`-x`).
            default: {
                if (optopt == 0) {
                    // A long option, which getopt_long steps past.
                    const std::string given = argv[optind - 1];
                    const std::vector<const char*> names = longOptionsBegunBy(longOptions, given);
                    // A single candidate would have been accepted as an abbreviation, so fewer
                    // than two means that nothing matches.
                    if (names.size() < 2) {
                        usageError("unrecognized option '" + given + "'");
                    }
                    std::string message = "option '" + given + "' is ambiguous; possibilities:";
                    for (const char* name : names) {
                        message += std::string(" '--") + name + "'";
                    }
                    usageError(message);
                }
                // An option this program has, then, given an argument it
                // takes none of: only a long one can be.
                const std::string name = longOptionName(longOptions, optopt);
                if (!name.empty()) {
                    usageError("option '" + name + "' doesn't allow an argument");
                }
                usageError(std::string("invalid option -- '") + static_cast<char>(optopt) + "'");
            }
        }
    }
    // Waits until every option is in, because a conflict must be found whichever of the two came
    // first.
    checkCombination(options.style, mode);
    // True after --tag as well, which sets the same mode.
    options.style.binary = mode == ReadMode::Binary;
    // getopt_long moves the operands behind the options as it goes, so what is left from optind on
    // is the PATHs in the order given, including those that follow a "--".
    for (int i = optind; i < argc; ++i) {
        options.paths.emplace_back(argv[i]);
    }
    if (options.paths.empty()) {
        // A check reads its list from standard input even at a terminal. Otherwise only a terminal
        // selects the current directory, so `cat file | program` hashes the stream.
        options.paths.emplace_back(options.style.check || isatty(STDIN_FILENO) == 0 ? "-" : ".");
    }
    if (options.jobs == 0) {
        options.jobs = availableCpus();
    }
    switch (progress) {
        case Choice::Auto:
            // Standard error is asked, not standard output, because the progress is shown there:
            // with the digests redirected to a file, the bar still appears.
            options.progress = isatty(STDERR_FILENO) != 0 ? ProgressMode::Bar : ProgressMode::None;
            break;
        case Choice::Bar:
            // Asked for by name, the bar is chosen without looking at whether standard error is a
            // terminal.
            options.progress = ProgressMode::Bar;
            break;
        case Choice::Plain:
            options.progress = ProgressMode::Plain;
            break;
        case Choice::None:
            options.progress = ProgressMode::None;
            break;
    }
    return options;
}

}  // namespace Sha256Tree
