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
#include "Options.h"
#include "Run.h"

int main(int argc, char** argv) { return Sha256Tree::run(Sha256Tree::parseOptions(argc, argv)); }
