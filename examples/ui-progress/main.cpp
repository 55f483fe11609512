// SPDX-License-Identifier: Apache-2.0
// ui-progress: shows a progress tree's advance in a user interface, the two
// ways of UiProgressObservers.h, one after the other or the one named.
//
//   ui-progress [--pattern=poll|forward] [--rate=N] [-j N] [--items=N]
//
// Several workers each advance a child of one root, an item at a time; the
// "user interface" is a thread of its own that draws the root's bar on
// stderr. With poll it wakes at its frame rate and asks a ProgressRecorder
// whether to draw; with forward it waits for the updates a
// ThrottledForwarder posts to its queue. Each run ends with a line on stdout
// saying how many reports the workers made and how many draws they led to.
#include <TvrnMxFoundation/MxFoundationVersion.h>
#include <TvrnMxFoundation/MxProgress.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <getopt.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "UiProgressObservers.h"

namespace {

using UiProgress::MxProgress;
using UiProgress::ProgressRecorder;
using UiProgress::ThrottledForwarder;

constexpr const char* programName = "ui-progress";

struct Options {
    bool poll = true;
    bool forward = true;
    double rate = 30.0;  // frames, or forwarded updates, per second
    unsigned jobs = 4;
    unsigned long items = 1UL << 18;  // per worker; a power of two keeps the shares exact
};

// A command line that cannot be run; main says so and exits with status 1.
struct UsageError {
    std::string message;
};

[[noreturn]] void usageError(std::string message) { throw UsageError{std::move(message)}; }

void printHelp() {
    std::printf(
        "Usage: %s [OPTION]...\n"
        "Show a progress tree's advance in a user interface thread, by polling\n"
        "at the frame rate and by forwarding throttled updates.\n"
        "\n"
        "  -p, --pattern=PATTERN  poll or forward; both, one after the other, by default\n"
        "  -r, --rate=N           frames, or forwarded updates, per second (default 30)\n"
        "  -j, --jobs=N           worker threads (default 4)\n"
        "  -n, --items=N          items per worker, one report each (default 262144)\n"
        "  -h, --help             display this help and exit\n"
        "      --version          output version information and exit\n",
        programName);
}

unsigned long parseCount(const char* text, const char* what, unsigned long limit) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || text[0] == '-' || value == 0 || value > limit) {
        usageError(std::string("invalid ") + what + ": '" + text + "'");
    }
    return value;
}

// Returns the options, or nothing when the command line asked for help or
// the version, which are printed.
std::optional<Options> parseOptions(int argc, char** argv) {
    enum { versionOption = 1000 };
    const option longOptions[] = {{"pattern", required_argument, nullptr, 'p'},
                                  {"rate", required_argument, nullptr, 'r'},
                                  {"jobs", required_argument, nullptr, 'j'},
                                  {"items", required_argument, nullptr, 'n'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {"version", no_argument, nullptr, versionOption},
                                  {nullptr, 0, nullptr, 0}};
    Options options;
    opterr = 0;  // our own messages, with the program's name rather than its path
    int code = 0;
    // getopt_long keeps its state in globals; it runs before any thread starts.
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    while ((code = getopt_long(argc, argv, ":p:r:j:n:h", longOptions, nullptr)) != -1) {
        switch (code) {
            case 'p':
                options.poll = std::string(optarg) == "poll";
                options.forward = std::string(optarg) == "forward";
                if (!options.poll && !options.forward) {
                    usageError(std::string("invalid argument '") + optarg + "' for '--pattern'");
                }
                break;
            case 'r':
                options.rate = static_cast<double>(parseCount(optarg, "rate", 1000));
                break;
            case 'j':
                options.jobs = static_cast<unsigned>(parseCount(optarg, "number of jobs", 256));
                break;
            case 'n':
                options.items = parseCount(optarg, "number of items", 1UL << 22);
                break;
            case 'h':
                printHelp();
                return std::nullopt;
            case versionOption:
                std::printf("%s (TvrnMxFoundation) %s\n", programName,
                            TVRN_MX_FOUNDATION_VERSION_STRING);
                return std::nullopt;
            case ':':
                usageError(std::string("option '") + argv[optind - 1] + "' requires an argument");
            default:
                if (optopt != 0) {
                    usageError(std::string("invalid option -- '") + static_cast<char>(optopt) +
                               "'");
                }
                usageError(std::string("unrecognized option '") + argv[optind - 1] + "'");
        }
    }
    if (optind < argc) {
        usageError(std::string("extra operand '") + argv[optind] + "'");
    }
    return options;
}

// Draws one bar on stderr: redrawn in place on a terminal, cut to its width;
// a line per draw otherwise. Only the user interface thread calls it.
class BarDisplay {
public:
    explicit BarDisplay(const char* label) : label_(label), terminal_(isatty(STDERR_FILENO) != 0) {
        winsize size{};
        if (terminal_ && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
            columns_ = size.ws_col;
        }
    }

    void draw(float fractionCompleted) {
        const double fraction = std::clamp(static_cast<double>(fractionCompleted), 0.0, 1.0);
        constexpr int width = 30;
        const int filled = static_cast<int>(fraction * width);
        char line[128];
        std::snprintf(line, sizeof line, "%-8s [%s%s] %3d%%", label_,
                      std::string(static_cast<std::size_t>(filled), '#').c_str(),
                      std::string(static_cast<std::size_t>(width - filled), '.').c_str(),
                      static_cast<int>(fraction * 100.0));
        if (terminal_) {
            // Never wrap: a wrapped line could not be redrawn in place.
            std::string text(line);
            text.resize(std::min(text.size(), static_cast<std::size_t>(columns_ - 1)));
            std::fprintf(stderr, "\r%s\033[K", text.c_str());
        } else {
            std::fprintf(stderr, "%s\n", line);
        }
        std::fflush(stderr);
        ++draws_;
    }

    void finish() const {
        if (terminal_) {
            std::fputc('\n', stderr);
        }
    }

    int draws() const { return draws_; }

private:
    const char* const label_;
    const bool terminal_;
    unsigned columns_ = 80;
    int draws_ = 0;
};

// A root with a child per worker, each child standing for its worker's items.
class ProgressTree {
public:
    explicit ProgressTree(const Options& options)
        : root_(std::make_shared<MxProgress>(static_cast<float>(options.jobs * options.items))),
          items_(options.items) {
        for (unsigned job = 0; job < options.jobs; ++job) {
            children_.push_back(std::make_shared<MxProgress>(static_cast<float>(options.items)));
            root_->addChildWithPendingCount(children_.back(), static_cast<float>(options.items));
        }
    }

    MxProgress& root() { return *root_; }
    const std::shared_ptr<MxProgress>& sharedRoot() const { return root_; }

    // Runs the workers to the end; the last item completes the root.
    std::chrono::duration<double> work() {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (const auto& child : children_) {
            workers.emplace_back([this, child] { workThrough(*child); });
        }
        for (auto& worker : workers) {
            worker.join();
        }
        return std::chrono::steady_clock::now() - start;
    }

    unsigned long reports() const { return children_.size() * items_; }

private:
    // Stands for the work on one item: a microsecond or so of arithmetic.
    static std::uint64_t workOn(std::uint64_t item) {
        std::uint64_t state = item * 0x9E3779B97F4A7C15ULL + 1;
        for (int round = 0; round < 600; ++round) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
        }
        return state;
    }

    void workThrough(MxProgress& child) {
        std::uint64_t digest = 0;
        for (unsigned long item = 0; item < items_; ++item) {
            digest += workOn(item);
            ++child;
        }
        sink_.fetch_add(digest,
                        std::memory_order_relaxed);  // keeps the work from being optimised out
    }

    std::shared_ptr<MxProgress> root_;
    std::vector<std::shared_ptr<MxProgress>> children_;
    const unsigned long items_;
    std::atomic<std::uint64_t> sink_{0};
};

// The first way: the user interface thread wakes at its frame rate, and draws
// when the recorder says something changed.
void runPolling(const Options& options) {
    ProgressTree tree(options);
    const auto recorder = std::make_shared<ProgressRecorder>();
    tree.root().addObserver(recorder);

    BarDisplay display("poll");
    std::thread userInterface([&] {
        const auto frame = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / options.rate));
        display.draw(tree.root().getFractionCompleted());
        for (auto next = std::chrono::steady_clock::now() + frame;; next += frame) {
            std::this_thread::sleep_until(next);
            // Read completion first: the count read after it is then final.
            const bool completed = recorder->isCompleted();
            if (recorder->takeChanged() || completed) {
                display.draw(tree.root().getFractionCompleted());
            }
            if (completed) {
                break;
            }
        }
        display.finish();
    });
    const auto seconds = tree.work();
    userInterface.join();
    std::printf("poll: %lu reports in %.2f s, %d frames drawn at %.0f a second\n", tree.reports(),
                seconds.count(), display.draws(), options.rate);
}

// The user interface thread's queue, which the forwarder posts to from the
// workers.
class UpdateQueue {
public:
    struct Update {
        float fractionCompleted;
        bool completed;
    };

    void post(Update update) {
        {
            std::lock_guard<std::mutex> queueLock(mutex_);
            updates_.push_back(update);
        }
        ready_.notify_one();
    }

    Update wait() {
        std::unique_lock<std::mutex> queueLock(mutex_);
        ready_.wait(queueLock, [this] { return !updates_.empty(); });
        const Update update = updates_.front();
        updates_.pop_front();
        return update;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Update> updates_;  // guarded by mutex_
};

// The second way: the forwarder posts at most `rate` updates a second, and
// every completion, to the user interface thread, which waits for them.
void runForwarding(const Options& options) {
    ProgressTree tree(options);
    UpdateQueue queue;
    const auto forwarder = std::make_shared<ThrottledForwarder>(
        options.rate, [&queue](float fractionCompleted, bool completed) {
            queue.post({fractionCompleted, completed});
        });
    tree.root().addObserver(forwarder);

    BarDisplay display("forward");
    // The first report is forwarded at once, and draws the bar's start.
    std::thread userInterface([&] {
        for (;;) {
            const UpdateQueue::Update update = queue.wait();
            display.draw(update.fractionCompleted);
            if (update.completed) {
                break;
            }
        }
        display.finish();
    });
    const auto seconds = tree.work();
    userInterface.join();
    std::printf("forward: %lu reports in %.2f s, %d updates drawn, at most %.0f a second\n",
                tree.reports(), seconds.count(), display.draws(), options.rate);
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<Options> options;
    try {
        options = parseOptions(argc, argv);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", programName,
                     error.message.c_str(), programName);
        return 1;
    }
    if (options && options->poll) {
        runPolling(*options);
    }
    if (options && options->forward) {
        runForwarding(*options);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "%s: write error\n", programName);
        return 1;
    }
    return 0;
}
