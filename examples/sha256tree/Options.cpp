#include "Options.h"

#include <TvrnMxFoundation/MxFoundationVersion.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <getopt.h>
#include <sched.h>
#include <unistd.h>

namespace Sha256Tree {

namespace {

// The library this program was built against; its own version is the same,
// since it is released with the library.
constexpr const char* version = TVRN_MX_FOUNDATION_VERSION_STRING;

void printHelp() {
    std::printf(
        "Usage: %s [OPTION]... [PATH]...\n"
        "Print SHA256 checksums of every regular file under each PATH, as sha256sum\n"
        "prints them: PATHs in the order given, and the files of each in byte order\n"
        "of their names, as `find PATH -type f | LC_ALL=C sort` lists them.\n"
        "Digests are printed as soon as their turn comes.\n"
        "\n"
        "With no PATH, or when PATH is -, read standard input. With no PATH and\n"
        "standard input a terminal, hash the current directory.\n"
        "\n"
        "  -j, --jobs=N          hash N files at a time (default: one per CPU this\n"
        "                          process may run on)\n"
        "      --progress=MODE   show progress on standard error: bar, a live view\n"
        "                          that fits the terminal; plain, a line every 10%%;\n"
        "                          none; auto (default), a bar on a terminal, else none\n"
        "  -h, --help            display this help and exit\n"
        "      --version         output version information and exit\n"
        "\n"
        "Symbolic links named as PATH are followed; those met while walking are not.\n"
        "Special files met while walking (FIFOs, sockets, devices) are skipped; named\n"
        "as PATH, they are read. The exit status is 1 if any file could not be read\n"
        "or the output could not be written, else 0.\n",
        programName);
}

void printVersion() { std::printf("%s %s\nTvrnMxFoundation %s\n", programName, version, version); }

[[noreturn]] void usageError(const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", programName,
                 message.c_str(), programName);
    std::exit(EXIT_FAILURE);  // NOLINT(concurrency-mt-unsafe): no other thread yet
}

unsigned parseJobs(const char* text) {
    const std::string value = text;
    char* end = nullptr;
    errno = 0;
    const unsigned long jobs = std::strtoul(value.c_str(), &end, 10);
    // strtoul takes "-1" and " 1"; a count is digits only.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || errno != 0 ||
        jobs == 0 || jobs > 4096) {
        usageError("invalid number of jobs: '" + value + "'");
    }
    return static_cast<unsigned>(jobs);
}

enum class Choice { Auto, Bar, Plain, None };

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

enum LongOnly : int { progressOption = 256, versionOption };

}  // namespace

unsigned availableCpus() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
        const int count = CPU_COUNT(&cpus);
        if (count > 0) {
            return static_cast<unsigned>(count);
        }
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

Options parseOptions(int argc, char** argv) {
    static const option longOptions[] = {
        {"jobs", required_argument, nullptr, 'j'},
        {"progress", required_argument, nullptr, progressOption},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, versionOption},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    options.jobs = 0;
    Choice progress = Choice::Auto;
    // Our own messages, in getopt's words, so that they name the program as
    // every other message does rather than by the path it was started with.
    opterr = 0;
    for (;;) {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread yet
        const int option = getopt_long(argc, argv, ":j:h", longOptions, nullptr);
        if (option == -1) {
            break;
        }
        switch (option) {
            case 'j':
                options.jobs = parseJobs(optarg);
                break;
            case progressOption:
                progress = parseProgress(optarg);
                break;
            case 'h':
                printHelp();
                std::exit(EXIT_SUCCESS);  // NOLINT(concurrency-mt-unsafe): no other thread yet
            case versionOption:
                printVersion();
                std::exit(EXIT_SUCCESS);  // NOLINT(concurrency-mt-unsafe): no other thread yet
            case ':': {
                // The option lacking its argument was the last one taken.
                const std::string given = argv[optind - 1];
                if (given.rfind("--", 0) == 0) {
                    usageError("option '" + given + "' requires an argument");
                }
                usageError(std::string("option requires an argument -- '") +
                           static_cast<char>(optopt) + "'");
            }
            default:
                if (optopt == 0) {
                    usageError(std::string("unrecognized option '") + argv[optind - 1] + "'");
                }
                if (optopt == 'h' || optopt == versionOption) {
                    // Only a long option can be given an argument it takes none of.
                    const std::string given = argv[optind - 1];
                    usageError("option '" + given.substr(0, given.find('=')) +
                               "' doesn't allow an argument");
                }
                usageError(std::string("invalid option -- '") + static_cast<char>(optopt) + "'");
        }
    }
    for (int i = optind; i < argc; ++i) {
        options.paths.emplace_back(argv[i]);
    }
    if (options.paths.empty()) {
        options.paths.emplace_back(isatty(STDIN_FILENO) != 0 ? "." : "-");
    }
    if (options.jobs == 0) {
        options.jobs = availableCpus();
    }
    switch (progress) {
        case Choice::Auto:
            options.progress = isatty(STDERR_FILENO) != 0 ? ProgressMode::Bar : ProgressMode::None;
            break;
        case Choice::Bar:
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
