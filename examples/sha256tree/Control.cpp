// SPDX-License-Identifier: Apache-2.0
#include "Control.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Options.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace Sha256Tree {

bool isIgnored(int signal) {
    struct sigaction current {};
    return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void dieOf(int signal) {
    // The default action, from this thread, where the signal is unblocked:
    // the process ends as killed by it, as the shell expects.
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    raise(signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    std::_Exit(128 + signal);
}

Control::Control() {
    sigemptyset(&watched_);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGTSTP}) {
        // One the shell set to be ignored (a job started with `&` by a
        // shell without job control, or under nohup) stays ignored.
        if (!isIgnored(signal)) {
            sigaddset(&watched_, signal);
        }
    }
    sigaddset(&watched_, SIGWINCH);
    sigaddset(&watched_, SIGCONT);
    blocked_ = watched_;
    // SIGPIPE goes to the thread whose write failed: blocked, the write
    // returns EPIPE instead, and the output can clear the display before
    // the process dies of it.
    if (!isIgnored(SIGPIPE)) {
        sigaddset(&blocked_, SIGPIPE);
    }
    pthread_sigmask(SIG_BLOCK, &blocked_, nullptr);
    signals_ = signalfd(-1, &watched_, SFD_CLOEXEC);
    wake_ = signals_ < 0 ? -1 : eventfd(0, EFD_CLOEXEC);
    if (signals_ < 0 || wake_ < 0) {
        const int error = errno;
        pthread_sigmask(SIG_UNBLOCK, &blocked_, nullptr);
        // No other thread yet: strerror's buffer is ours.
        std::fprintf(stderr, "%s: cannot watch signals: %s\n", programName,
                     std::strerror(error));  // NOLINT(concurrency-mt-unsafe)
        std::exit(EXIT_FAILURE);             // NOLINT(concurrency-mt-unsafe)
    }
}

Control::~Control() {
    stop();
    if (signals_ >= 0) {
        close(signals_);
    }
    if (wake_ >= 0) {
        close(wake_);
    }
    pthread_sigmask(SIG_UNBLOCK, &blocked_, nullptr);
}

void Control::start(Callbacks callbacks, std::chrono::milliseconds interval) {
    callbacks_ = std::move(callbacks);
    interval_ = interval;
    thread_ = std::thread([this] { run(); });
}

void Control::stop() {
    if (!thread_.joinable()) {
        return;
    }
    const std::uint64_t one = 1;
    static_cast<void>(write(wake_, &one, sizeof one));
    thread_.join();
}

void Control::cannotWatch(int error) {
    // Nothing else can take the ending signals, which every thread blocks:
    // end now, as the first of them would.
    if (callbacks_.beforeDeath) {
        callbacks_.beforeDeath();
    }
    std::fprintf(stderr, "%s: cannot watch signals: %s\n", programName,
                 std::strerror(error));  // NOLINT(concurrency-mt-unsafe)
    std::_Exit(EXIT_FAILURE);
}

void Control::endOf(int signal) {
    if (callbacks_.beforeDeath) {
        callbacks_.beforeDeath();
    }
    dieOf(signal);
}

int Control::takeSignal() {
    signalfd_siginfo received{};
    if (read(signals_, &received, sizeof received) != sizeof received) {
        return 0;
    }
    return static_cast<int>(received.ssi_signo);
}

// Ctrl-Z: the display is cleared, then the process stops (SIGTSTP itself
// is blocked; SIGSTOP cannot be). The stop may take effect a moment after
// kill() returns, and nothing may draw meanwhile, so this thread waits for
// SIGCONT (`fg` or `bg`) before anything else: the signals that came in
// between are taken then, an ending one first.
void Control::suspend() {
    if (callbacks_.suspend) {
        callbacks_.suspend();
    }
    kill(getpid(), SIGSTOP);
    pollfd only{signals_, POLLIN, 0};
    for (;;) {
        if (poll(&only, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            cannotWatch(errno);
        }
        const int signal = takeSignal();
        if (signal == SIGCONT) {
            break;
        }
        if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP) {
            endOf(signal);
        }
        // A resize is read again on resuming; another Ctrl-Z finds the job
        // stopped already.
    }
    if (callbacks_.resume) {
        callbacks_.resume();
    }
}

void Control::run() {
    pollfd watched[2] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int timeout = callbacks_.frame ? static_cast<int>(interval_.count()) : -1;
    for (;;) {
        const int ready = poll(watched, 2, timeout);
        if (ready < 0 && errno != EINTR) {
            cannotWatch(errno);
        }
        if (ready > 0 && (watched[0].revents & POLLIN) != 0) {
            const int signal = takeSignal();
            if (signal == SIGWINCH) {
                if (callbacks_.resize) {
                    callbacks_.resize();
                }
            } else if (signal == SIGTSTP) {
                suspend();
            } else if (signal == SIGCONT) {
                // Stopped by another signal than ours (SIGSTOP), the
                // display was not cleared first.
                if (callbacks_.resume) {
                    callbacks_.resume();
                }
            } else if (signal != 0) {
                endOf(signal);
            }
        }
        // Signals first: a resize or an interruption that came before the
        // end is still taken.
        if (ready > 0 && (watched[1].revents & POLLIN) != 0) {
            return;
        }
        if (callbacks_.frame) {
            callbacks_.frame();
        }
    }
}

}  // namespace Sha256Tree
