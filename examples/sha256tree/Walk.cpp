// SPDX-License-Identifier: Apache-2.0
#include "Walk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Sha256Tree {

namespace {

struct Child {
    std::string name;
    bool directory = false;
    bool regular = false;
};

// The order of the whole paths, in bytes, decided by the names alone: a
// directory's name compares as if it ended in '/', since every path under it
// does. Two names of one directory differ before either ends, or one is a
// prefix of the other; then the next byte decides, where the shorter name
// goes on with '/' if it is a directory's, or ends (and so comes first).
bool before(const Child& left, const Child& right) {
    const std::size_t common = std::min(left.name.size(), right.name.size());
    const int order = std::memcmp(left.name.data(), right.name.data(), common);
    if (order != 0) {
        return order < 0;
    }
    const auto nextByte = [common](const Child& child) {
        if (child.name.size() > common) {
            return static_cast<int>(static_cast<unsigned char>(child.name[common]));
        }
        return child.directory ? static_cast<int>('/') : -1;
    };
    return nextByte(left) < nextByte(right);
}

// Where the names of a directory's entries go: "a/" and "a" give "a/b",
// "a//" gives "a//b", as find writes them.
std::size_t prefixLength(std::string& path) {
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    return path.size();
}

// Reads the names of the entries of the directory open as `directory` and
// their types, sorted; reports a failure to read it.
void readChildren(DIR* directory, const std::string& path, std::vector<Child>& children,
                  WalkSink& sink) {
    errno = 0;
    // Only the walking thread reads directories, each its own stream.
    while (const dirent* entry = readdir(directory)) {  // NOLINT(concurrency-mt-unsafe)
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        Child child{std::string(name), entry->d_type == DT_DIR, entry->d_type == DT_REG};
        if (entry->d_type == DT_UNKNOWN) {
            // Some file systems do not say: ask, without following links.
            struct stat status {};
            if (fstatat(dirfd(directory), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
                child.directory = S_ISDIR(status.st_mode);
                child.regular = S_ISREG(status.st_mode);
            }
        }
        // Symbolic links and special files are not find's -type f.
        if (child.directory || child.regular) {
            children.push_back(std::move(child));
        }
        errno = 0;
    }
    if (errno != 0) {
        sink.failure(path, errno);
    }
    std::sort(children.begin(), children.end(), before);
}

// Opens a directory for reading, without following a symbolic link put in
// its place since it was listed; `follow` for a PATH, whose links are
// followed (/lib, a link to usr/lib).
DIR* openDirectory(const std::string& path, bool follow) {
    const int descriptor =
        open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (descriptor < 0) {
        return nullptr;
    }
    DIR* directory = fdopendir(descriptor);
    if (directory == nullptr) {
        const int error = errno;
        close(descriptor);
        errno = error;
    }
    return directory;
}

// Walks the directory at `path`, which holds the directory's path on entry
// and on return; in between it serves as the buffer of every path below.
//
// The directory stays open while its files are looked at, so that each is
// found from it rather than by its whole path, and is closed before each
// subdirectory is walked and opened again after: the walk holds one
// descriptor at a time, so the depth of a tree is not bounded by how many a
// process may open.
void walkDirectory(std::string& path, WalkSink& sink, bool follow) {
    DIR* directory = openDirectory(path, follow);
    if (directory == nullptr) {
        sink.failure(path, errno);
        return;
    }
    std::vector<Child> children;
    readChildren(directory, path, children, sink);
    const std::size_t length = path.size();
    const std::size_t prefix = prefixLength(path);
    for (const Child& child : children) {
        if (!sink.wantsMore()) {
            break;
        }
        path.resize(prefix);
        path += child.name;
        if (child.directory) {
            closedir(directory);
            walkDirectory(path, sink, false);
            path.resize(length);
            directory = openDirectory(path, follow);
            if (directory == nullptr) {
                sink.failure(path, errno);
                return;
            }
            prefixLength(path);
            continue;
        }
        struct stat status {};
        if (fstatat(dirfd(directory), child.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            sink.failure(path, errno);
        } else if (S_ISREG(status.st_mode)) {
            sink.regularFile(path, static_cast<std::uint64_t>(status.st_size));
        }
    }
    path.resize(length);
    closedir(directory);
    sink.directoryDone();
}

}  // namespace

void walkPath(const std::string& path, WalkSink& sink) {
    if (path == "-") {
        sink.stream(path);
        return;
    }
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        sink.failure(path, errno);
    } else if (S_ISDIR(status.st_mode)) {
        std::string buffer = path;
        walkDirectory(buffer, sink, true);
    } else if (S_ISREG(status.st_mode)) {
        sink.regularFile(path, static_cast<std::uint64_t>(status.st_size));
    } else {
        sink.stream(path);
    }
}

}  // namespace Sha256Tree
