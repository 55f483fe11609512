// sha256tree: hashes every regular file under the given paths with SHA-256,
// on several threads, and prints the lines GNU sha256sum would print for
// them, in path order, while a tree of progress objects drives a live display.
//
//   sha256tree [-j N] [--progress=auto|bar|plain|none] [PATH...]
//
// The progress tree: one root for the run, one child per PATH, one grandchild
// per file, each weighted by its size. Workers advance a file's progress as
// they read it; the display is an observer on the root.
#include <TvrnMxFoundation/MxProgress.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Tavrin::Meridane::Foundation::MxProgress;
using Tavrin::Meridane::Foundation::MxProgressReporting;

constexpr const char* programName = "sha256tree";

// Progress is counted in 4 KiB units. A count is then a whole number, and
// float holds whole numbers exactly up to 2^24: 64 GiB per file, per path and
// per run. Beyond that, and in the parents' shares (units / total * pending,
// which float may round by one step), a count can end a hair off its total;
// the run ends by setting the root to its total (see main).
constexpr std::uint64_t unitBytes = 4096;
constexpr std::size_t chunkBytes = std::size_t{256} * 1024;

float unitsFor(std::uint64_t bytes) {
    // At least one unit, so that an empty file is work done too.
    return static_cast<float>(std::max<std::uint64_t>(1, (bytes + unitBytes - 1) / unitBytes));
}

// --- Messages, in sha256sum's forms. -----------------------------------------

// Quotes a name for a message the way coreutils does: as it is when nothing in
// it is special to a shell, else in quotes, control characters as $'\n'.
std::string quoteName(const std::string& name) {
    const auto plain = [](unsigned char c) {
        return std::isalnum(c) != 0 || c >= 0x80 || std::strchr("%+,-./:=@_^", c) != nullptr;
    };
    if (!name.empty() && std::all_of(name.begin(), name.end(), plain)) {
        return name;
    }
    const bool control = std::any_of(name.begin(), name.end(),
                                     [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    if (!control && name.find('\'') != std::string::npos &&
        name.find_first_of("\"$`\\!") == std::string::npos) {
        return "\"" + name + "\"";
    }
    // Single quotes throughout; a run of control characters closes them,
    // goes into $'...', and reopens them after.
    std::string quoted = "'";
    bool inControl = false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        const bool controlCharacter = byte < 0x20 || byte == 0x7f;
        if (controlCharacter != inControl) {
            quoted += controlCharacter ? "'$'" : "''";
            inControl = controlCharacter;
        }
        if (c == '\'' && !inControl) {
            quoted += "'\\''";
        } else if (controlCharacter) {
            static const char* const names[] = {"0", "001", "002", "003", "004", "005", "006",
                                                "a", "b",   "t",   "n",   "v",   "f",   "r"};
            if (byte < std::size(names)) {
                quoted += '\\';
                quoted += names[byte];
            } else {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\%03o", static_cast<unsigned>(byte));
                quoted += escaped;
            }
        } else {
            quoted += c;
        }
    }
    quoted += "'";
    return quoted;
}

// Workers report too: std::error_code gives the system's reason thread-safely.
void reportError(const std::string& path, int error) {
    std::fprintf(stderr, "%s: %s: %s\n", programName, quoteName(path).c_str(),
                 std::error_code(error, std::generic_category()).message().c_str());
}

// The line sha256sum prints: a backslash in front when the name needed
// escaping, then the digest, two spaces and the name.
std::string outputLine(const std::string& digest, const std::string& path) {
    std::string name;
    bool escaped = false;
    for (const char c : path) {
        switch (c) {
            case '\\':
                name += "\\\\";
                escaped = true;
                break;
            case '\n':
                name += "\\n";
                escaped = true;
                break;
            case '\r':
                name += "\\r";
                escaped = true;
                break;
            default:
                name += c;
        }
    }
    return (escaped ? "\\" : "") + digest + "  " + name + "\n";
}

// --- Options. ----------------------------------------------------------------

enum class Display { Auto, Bar, Plain, None };

struct Options {
    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    Display display = Display::Auto;
    std::vector<std::string> paths;
};

void printUsage(std::FILE* to) {
    std::fprintf(to,
                 "Usage: %s [-j N] [--progress=auto|bar|plain|none] [PATH]...\n"
                 "Print SHA256 checksums of every regular file under each PATH (default .),\n"
                 "as sha256sum does, in path order. Directories are walked; symbolic links\n"
                 "met on the way are not followed.\n"
                 "\n"
                 "  -j N                   hash on N threads (default: one per processor)\n"
                 "  --progress=MODE        bar: a live line on stderr; plain: a line per 10%%;\n"
                 "                         none; auto (default): bar if stderr is a terminal\n"
                 "  --help                 display this help and exit\n",
                 programName);
}

[[noreturn]] void usageError(const std::string& message) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", programName,
                 message.c_str(), programName);
    std::exit(EXIT_FAILURE);  // NOLINT(concurrency-mt-unsafe): before any thread starts
}

unsigned parseJobs(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value == 0 || value > 4096 ||
        text[0] == '-') {
        usageError("invalid number of jobs: '" + text + "'");
    }
    return static_cast<unsigned>(value);
}

Options parseOptions(int argc, char** argv) {
    Options options;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
            options.paths.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "--help") {
            printUsage(stdout);
            std::exit(EXIT_SUCCESS);  // NOLINT(concurrency-mt-unsafe): before any thread starts
        } else if (argument == "-j") {
            if (i + 1 == argc) {
                usageError("option requires an argument -- 'j'");
            }
            options.jobs = parseJobs(argv[++i]);
        } else if (argument.rfind("-j", 0) == 0 && argument[1] != '-') {
            options.jobs = parseJobs(argument.substr(2));
        } else if (argument.rfind("--progress=", 0) == 0) {
            const std::string mode = argument.substr(std::strlen("--progress="));
            if (mode == "auto") {
                options.display = Display::Auto;
            } else if (mode == "bar") {
                options.display = Display::Bar;
            } else if (mode == "plain") {
                options.display = Display::Plain;
            } else if (mode == "none") {
                options.display = Display::None;
            } else {
                usageError("invalid argument '" + mode + "' for '--progress'");
            }
        } else if (argument.rfind("--", 0) == 0) {
            usageError("unrecognized option '" + argument + "'");
        } else {
            usageError(std::string("invalid option -- '") + argument[1] + "'");
        }
    }
    if (options.paths.empty()) {
        options.paths.emplace_back(".");
    }
    if (options.display == Display::Auto) {
        options.display = isatty(STDERR_FILENO) != 0 ? Display::Bar : Display::None;
    }
    return options;
}

// --- Finding the files. --------------------------------------------------------

struct File {
    std::string path;
    std::uint64_t size = 0;
    std::shared_ptr<MxProgress> progress;
    std::string digest;  // empty if it could not be read
};

std::string joinPath(const std::string& directory, const char* name) {
    if (!directory.empty() && directory.back() == '/') {
        return directory + name;
    }
    return directory + "/" + name;
}

// Collects the regular files under `path`, a directory, without following
// symbolic links; reports what cannot be read and carries on.
void walk(const std::string& path, std::vector<File>& files, bool& failed) {
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) {
        reportError(path, errno);
        failed = true;
        return;
    }
    std::vector<std::string> subdirectories;
    errno = 0;
    // The walk runs before the workers start: one thread reads directories.
    while (const dirent* entry = readdir(directory)) {  // NOLINT(concurrency-mt-unsafe)
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        std::string child = joinPath(path, entry->d_name);
        struct stat status {};
        if (lstat(child.c_str(), &status) != 0) {
            reportError(child, errno);
            failed = true;
        } else if (S_ISREG(status.st_mode)) {
            files.push_back({std::move(child), static_cast<std::uint64_t>(status.st_size), {}, {}});
        } else if (S_ISDIR(status.st_mode)) {
            subdirectories.push_back(std::move(child));
        }
        errno = 0;
    }
    if (errno != 0) {
        reportError(path, errno);
        failed = true;
    }
    closedir(directory);
    for (const std::string& subdirectory : subdirectories) {
        walk(subdirectory, files, failed);
    }
}

// --- The display: an observer on the root. ---------------------------------------

std::string humanBytes(double bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    std::size_t unit = 0;
    while (bytes >= 1024.0 && unit + 1 < std::size(units)) {
        bytes /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string humanDuration(double seconds) {
    const auto whole = static_cast<long>(std::ceil(seconds));
    char text[32];
    if (seconds < 10.0) {
        std::snprintf(text, sizeof text, "%.1fs", seconds);
    } else if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%ldh%02ldm", whole / 3600, whole / 60 % 60);
    } else if (whole >= 60) {
        std::snprintf(text, sizeof text, "%ldm%02lds", whole / 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lds", whole);
    }
    return text;
}

// Called on the worker threads, synchronously, for every chunk any of them
// reads: it must cost next to nothing and never make one worker wait for
// another. A report only reads a clock and compares; one report in a tenth of
// a second wins the right to draw (bar), or one per tenth of the work (plain).
class ProgressDisplay final : public MxProgressReporting {
public:
    ProgressDisplay(Display displayMode, std::uint64_t bytes, std::size_t files,
                    const std::atomic<std::size_t>& filesHashed)
        : mode(displayMode), totalBytes(bytes), totalFiles(files), filesDone(filesHashed) {}

    void progressUpdated(const std::shared_ptr<MxProgress>& root, float /*delta*/) override {
        if (mode == Display::Bar) {
            const std::int64_t now = nanosecondsSinceStart();
            std::int64_t due = nextDraw.load(std::memory_order_relaxed);
            if (now < due || !nextDraw.compare_exchange_strong(due, now + drawInterval)) {
                return;
            }
            draw(*root, false);
        } else if (mode == Display::Plain) {
            // The last step, 100%, is finish()'s: it comes once all is done.
            const int step = std::min(9, tenths(*root));
            int printed = printedTenths.load(std::memory_order_relaxed);
            while (step > printed) {
                if (printedTenths.compare_exchange_weak(printed, step)) {
                    draw(*root, false);
                    return;
                }
            }
        }
    }

    void progressCompleted(const std::shared_ptr<MxProgress>& /*root*/) override {}

    // Draws the final state: called once the root has been set to its total.
    void finish(MxProgress& root) {
        if (mode != Display::None) {
            draw(root, true);
        }
    }

private:
    static constexpr std::int64_t drawInterval = 100'000'000;  // 0.1 s

    std::int64_t nanosecondsSinceStart() const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    }

    static int tenths(MxProgress& root) {
        return std::min(10, static_cast<int>(std::floor(root.getFractionCompleted() * 10.0f)));
    }

    void draw(MxProgress& root, bool final) {
        // A draw that finds another under way skips: the next one is due soon.
        std::unique_lock lock(drawing, std::try_to_lock);
        if (!lock.owns_lock() && !final) {
            return;
        }
        if (!lock.owns_lock()) {
            lock.lock();
        }
        const double fraction = std::min(1.0, static_cast<double>(root.getFractionCompleted()));
        const double done = fraction * static_cast<double>(totalBytes);
        const double seconds = static_cast<double>(nanosecondsSinceStart()) / 1e9;
        const double rate = seconds > 0.0 ? done / seconds : 0.0;
        std::string line = std::to_string(static_cast<int>(std::floor(fraction * 100.0))) + "% " +
                           humanBytes(done) + " of " + humanBytes(static_cast<double>(totalBytes)) +
                           ", " + humanBytes(rate) + "/s, ";
        if (final) {
            line += "done in " + humanDuration(seconds);
        } else if (rate > 0.0) {
            line += humanDuration((static_cast<double>(totalBytes) - done) / rate) + " left";
        } else {
            line += "starting";
        }
        line += ", " + std::to_string(final ? totalFiles : filesDone.load()) + " of " +
                std::to_string(totalFiles) + " files";
        if (mode == Display::Bar) {
            constexpr std::size_t width = 24;
            const auto filled = static_cast<std::size_t>(fraction * width);
            const std::string gauge =
                "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] ";
            // Back to the start of the line, and clear what a longer line left.
            std::fprintf(stderr, "\r%s%s\033[K%s", gauge.c_str(), line.c_str(), final ? "\n" : "");
        } else {
            std::fprintf(stderr, "%s: %s\n", programName, line.c_str());
        }
        std::fflush(stderr);
    }

    const Display mode;
    const std::uint64_t totalBytes;
    const std::size_t totalFiles;
    const std::atomic<std::size_t>& filesDone;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> nextDraw{0};
    std::atomic<int> printedTenths{0};
    std::mutex drawing;
};

// --- Hashing. --------------------------------------------------------------------

std::string hex(const unsigned char* bytes, unsigned length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4u];
        text += digits[bytes[i] & 0xfu];
    }
    return text;
}

// Hashes `file`, advancing its progress by the units read after each chunk.
// Returns false, with errno set, if the file cannot be read.
bool hashFile(File& file, EVP_MD_CTX* context, std::vector<unsigned char>& buffer) {
    const int descriptor = open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::uint64_t bytesRead = 0;
    float unitsCounted = 0.0f;
    for (;;) {
        const ssize_t count = read(descriptor, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            const int error = errno;
            close(descriptor);
            errno = error;
            return false;
        }
        if (count == 0) {
            break;
        }
        EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(count));
        bytesRead += static_cast<std::uint64_t>(count);
        // Whole units so far, so that chunks of any size add up exactly.
        const float units = std::min(unitsFor(bytesRead), file.progress->getTotalUnitCount());
        *file.progress += units - unitsCounted;
        unitsCounted = units;
    }
    close(descriptor);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    file.digest = hex(digest, length);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    bool failed = false;

    // Find the files of each path, then build the tree: each file stands
    // for its size in units in its path's progress, each path for the sum of
    // its files in the root.
    std::vector<File> files;
    std::vector<std::pair<std::size_t, std::size_t>> pathRanges;  // into `files`
    for (const std::string& path : options.paths) {
        const std::size_t first = files.size();
        struct stat status {};
        if (stat(path.c_str(), &status) != 0) {
            reportError(path, errno);
            failed = true;
        } else if (S_ISDIR(status.st_mode)) {
            walk(path, files, failed);
        } else {
            files.push_back({path, static_cast<std::uint64_t>(status.st_size), {}, {}});
        }
        pathRanges.emplace_back(first, files.size());
    }

    std::uint64_t totalBytes = 0;
    float totalUnits = 0.0f;
    for (const File& file : files) {
        totalBytes += file.size;
        totalUnits += unitsFor(file.size);
    }
    const auto root = std::make_shared<MxProgress>(std::max(1.0f, totalUnits));
    // A parent must outlive its children's reports: the run owns every level.
    std::vector<std::shared_ptr<MxProgress>> pathProgresses;
    for (const auto& [first, last] : pathRanges) {
        float pathUnits = 0.0f;
        for (std::size_t i = first; i < last; ++i) {
            pathUnits += unitsFor(files[i].size);
        }
        const auto& pathProgress =
            pathProgresses.emplace_back(std::make_shared<MxProgress>(std::max(1.0f, pathUnits)));
        root->addChildWithPendingCount(pathProgress, pathUnits);
        for (std::size_t i = first; i < last; ++i) {
            const float units = unitsFor(files[i].size);
            files[i].progress = std::make_shared<MxProgress>(units);
            pathProgress->addChildWithPendingCount(files[i].progress, units);
        }
    }

    std::atomic<std::size_t> filesDone{0};
    std::shared_ptr<ProgressDisplay> display;
    if (options.display != Display::None) {
        display =
            std::make_shared<ProgressDisplay>(options.display, totalBytes, files.size(), filesDone);
        root->addObserver(display);
    }

    // The biggest files first, so that no worker is left with a big one at
    // the end while the others idle.
    std::vector<File*> queue;
    queue.reserve(files.size());
    for (File& file : files) {
        queue.push_back(&file);
    }
    std::sort(queue.begin(), queue.end(),
              [](const File* a, const File* b) { return a->size > b->size; });
    std::atomic<std::size_t> next{0};
    std::mutex errorMutex;
    const auto work = [&] {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        std::vector<unsigned char> buffer(chunkBytes);
        for (std::size_t i; (i = next++) < queue.size();) {
            File& file = *queue[i];
            if (!hashFile(file, context, buffer)) {
                const int error = errno;
                std::lock_guard guard(errorMutex);
                reportError(file.path, error);
                failed = true;
            }
            // A file that shrank, or could not be read, is done all the same.
            file.progress->setCompletedUnitCount(file.progress->getTotalUnitCount());
            ++filesDone;
        }
        EVP_MD_CTX_free(context);
    };
    std::vector<std::thread> workers;
    const unsigned threads = static_cast<unsigned>(
        std::min<std::size_t>(options.jobs, std::max<std::size_t>(1, queue.size())));
    for (unsigned i = 0; i < threads; ++i) {
        workers.emplace_back(work);
    }
    for (std::thread& worker : workers) {
        worker.join();
    }

    // Every file is done, but the parents' shares are rounded in float and
    // may have left the root a hair below its total: setting it to its total
    // reports that last hair, so the display's last state is 100% and done.
    root->setCompletedUnitCount(root->getTotalUnitCount());
    if (display) {
        display->finish(*root);
    }

    std::sort(files.begin(), files.end(),
              [](const File& a, const File& b) { return a.path < b.path; });
    for (const File& file : files) {
        if (!file.digest.empty()) {
            std::fputs(outputLine(file.digest, file.path).c_str(), stdout);
        }
    }
    return failed || std::fflush(stdout) != 0 ? EXIT_FAILURE : EXIT_SUCCESS;
}
