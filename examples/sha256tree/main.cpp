// SPDX-License-Identifier: Apache-2.0
// sha256tree: prints the SHA-256 of every regular file under the given
// paths, exactly as `find PATH -type f | LC_ALL=C sort | xargs sha256sum`
// would, while a tree of progress objects drives a live display.
//
// The rooms: Options (the command line), Walk (the sorted walk), Feed (the
// walk into the window, in batches), ProgressTree (the progress tree's
// grain), Window (the bounded ring between the walk and the output),
// Hashing (reading and hashing one file), Output (lines and messages in
// order), Quoting (names as sha256sum writes them), Tally (the counts the
// display reads), Display, Rate, Text and Terminal (the live view), Control
// (signals and the frame clock) and Run (the threads).
#include <cstdio>
#include <exception>

#include <fcntl.h>
#include <unistd.h>

#include "Options.h"
#include "Run.h"

namespace {

// A standard descriptor closed at the start (`>&-`) would be the next one
// the program opens, a file or the signalfd, and digests would go there. It
// gets /dev/null opened the wrong way round instead, so that using it fails
// with EBADF, as it would have, and the messages say so as sha256sum's do.
// Returns whether standard input was closed.
bool holdClosedStandardDescriptors() {
    bool inputClosed = false;
    for (const int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(descriptor, F_GETFD) < 0) {
            inputClosed = inputClosed || descriptor == STDIN_FILENO;
            const int opened = open("/dev/null", descriptor == STDIN_FILENO ? O_WRONLY : O_RDONLY);
            if (opened >= 0 && opened != descriptor) {
                // Already taken by an earlier one: not ours to hold.
                close(opened);
            }
        }
    }
    return inputClosed;
}

}  // namespace

int main(int argc, char** argv) {
    const bool inputClosed = holdClosedStandardDescriptors();
    try {
        Sha256Tree::Options options = Sha256Tree::parseOptions(argc, argv);
        options.standardInputClosed = inputClosed;
        return Sha256Tree::run(options);
    } catch (const std::exception& error) {
        // Out of memory, as a rule: said as coreutils say it, status 1.
        std::fprintf(stderr, "%s: %s\n", Sha256Tree::programName, error.what());
        return 1;
    }
}
