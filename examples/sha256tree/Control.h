// SPDX-License-Identifier: Apache-2.0
// The control thread: it ticks the display's frames and takes the signals
// that end or resize the run, so that no signal handler ever runs in the
// middle of a write, and an interrupted run leaves the terminal clean.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <csignal>

namespace Sha256Tree {

/// Returns whether `signal` is set to be ignored.
bool isIgnored(int signal);

/// Ends the process as killed by `signal`, from the calling thread, where
/// it may be blocked: as the shell expects of a program a signal stopped.
[[noreturn]] void dieOf(int signal);

/// Watches SIGINT, SIGTERM, SIGHUP and SIGTSTP (unless they were ignored
/// when the program started), SIGCONT and SIGWINCH, through a signalfd, on
/// a thread of its own. Ctrl-Z stops the process once the display is
/// cleared, so that the shell's lines are never drawn over.
///
/// Construct it before starting any other thread: it blocks those signals,
/// and SIGPIPE, in the calling thread, and the threads started after inherit
/// the mask, so the signals reach this thread alone and a write to a closed
/// pipe fails with EPIPE.
class Control {
public:
    struct Callbacks {
        std::function<void()> frame;   // once per interval; may be empty
        std::function<void()> resize;  // on SIGWINCH; may be empty
        // On an ending signal, before the process dies of it.
        std::function<void()> beforeDeath;
        // On Ctrl-Z (SIGTSTP), before the process stops, and on SIGCONT,
        // once it goes on; may be empty.
        std::function<void()> suspend;
        std::function<void()> resume;
    };

    /// Ends the program with a message if the signalfd or eventfd cannot
    /// be made: without them the ending signals would stay blocked.
    Control();
    ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    /// Starts the thread, calling `frame` every `interval`.
    void start(Callbacks callbacks, std::chrono::milliseconds interval);

    /// Ends the thread after the frame under way, if any.
    void stop();

private:
    void run();
    int takeSignal();
    void suspend();
    [[noreturn]] void endOf(int signal);
    [[noreturn]] void cannotWatch(int error);

    sigset_t watched_{};  // read from the signalfd
    sigset_t blocked_{};  // in every thread
    int signals_ = -1;    // the signalfd
    int wake_ = -1;       // an eventfd that stop() writes
    Callbacks callbacks_;
    std::chrono::milliseconds interval_{100};
    std::thread thread_;
};

}  // namespace Sha256Tree
