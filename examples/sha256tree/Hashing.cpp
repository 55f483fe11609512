// SPDX-License-Identifier: Apache-2.0
#include "Hashing.h"

#include "Options.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace Sha256Tree {

namespace {

// Small files are read: one read() into a buffer that stays in the L2
// cache. Larger ones are mapped: reading copies every byte from the page
// cache into the buffer, which costs a tenth of the hashing speed on a
// machine that hashes 1.5 GB/s a core (the copy runs at about 10 GB/s),
// while hashing straight from the page cache costs nothing but the mapping.
// That is what brings one large file to the speed of `openssl speed`.
constexpr std::size_t readBytes = std::size_t{64} * 1024;
constexpr std::uint64_t mapFromBytes = std::uint64_t{256} * 1024;

// A file is mapped a window at a time into the same range of addresses, so
// that a worker never holds more than a window of page cache mapped (which
// counts in its resident size) and never unmaps the range for another
// thread to take. Windows start on 2 MiB boundaries of both the address and
// the file, so that the kernel can map the page cache's large folios whole,
// with one entry for 2 MiB instead of 512: unaligned, mapping costs as much
// as the copy it saves. 4 MiB windows hash as fast as 8 MiB ones (and 2 MiB
// ones 4% slower) on one large file here, at half the resident size.
constexpr std::size_t windowBytes = std::size_t{4} * 1024 * 1024;
constexpr std::size_t alignmentBytes = std::size_t{2} * 1024 * 1024;

// How often a file read in pieces reports how far it has got.
constexpr std::size_t pieceBytes = std::size_t{1024} * 1024;

// Mapping is cheap only where the page cache holds a file in large folios.
// tmpfs holds its files in 4 KiB pages: each mapped window costs a page
// fault every 16 pages and a TLB miss every page, a fifth of the hashing
// speed, and a read() there is a copy, a tenth of it. So a large file on
// tmpfs is read by a second thread into a ring of buffers that the hashing
// thread hashes from, as `dd | sha256sum` would: the copy runs beside the
// hashing, on another core, and the hashing runs at `openssl speed`.
// Two slots: the reader, ten times as fast as the hasher, fills one while
// the other is hashed, so that what the hasher reads was written just
// before, still in the caches, and it almost never waits for a slot to be
// filled. Four slots of 256 KiB, the same memory, let the reader run
// further ahead and measured 3-7% slower here (one 1 GiB file: 90-94% of
// openssl speed, against 95-99% with two slots of 512 KiB or more).
constexpr std::uint64_t readAheadFromBytes = std::uint64_t{1024} * 1024;
constexpr std::size_t readAheadSlots = 2;
constexpr std::size_t readAheadSlotBytes = std::size_t{512} * 1024;

bool mapsPoorly(int descriptor) {
    struct statfs system {};
    if (fstatfs(descriptor, &system) != 0) {
        return false;
    }
    const auto type = static_cast<unsigned long>(system.f_type);
    return type == TMPFS_MAGIC || type == RAMFS_MAGIC;
}

// A mapped file that shrinks under the hashing thread raises SIGBUS on the
// first page past its new end. The handler jumps back to the hashing loop,
// which then reads the file instead, as sha256sum would. SA_NODEFER leaves
// SIGBUS unblocked after the jump, so sigsetjmp need not save the mask (a
// system call per window).
thread_local sigjmp_buf* busErrorJump = nullptr;

extern "C" void onBusError(int /*signal*/, siginfo_t* /*info*/, void* /*context*/) {
    if (busErrorJump != nullptr) {
        siglongjmp(*busErrorJump, 1);
    }
    // Not a mapping of ours: returning with the default action restored
    // faults again and ends the process as if no handler were installed.
    std::signal(SIGBUS, SIG_DFL);
}

void installBusErrorHandler() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGBUS, &action, nullptr) == 0;
    }();
    static_cast<void>(installed);
}

// Hashes `size` mapped bytes; false if the mapping faulted, which leaves the
// context in an unknown state. Nothing here may need unwinding: the jump
// skips OpenSSL's frames, which are C.
bool updateMapped(EVP_MD_CTX* context, const unsigned char* data, std::size_t size) {
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0) {
        busErrorJump = nullptr;
        return false;
    }
    busErrorJump = &jump;
    EVP_DigestUpdate(context, data, size);
    busErrorJump = nullptr;
    return true;
}

// The digest, looked up once: EVP_sha256() looks it up in the provider on
// every EVP_DigestInit_ex, under a lock the workers contend for, which costs
// more than hashing a small file.
class Sha256 {
public:
    Sha256() : fetched_(EVP_MD_fetch(nullptr, "SHA256", nullptr)) {}
    ~Sha256() { EVP_MD_free(fetched_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    const EVP_MD* get() const { return fetched_ != nullptr ? fetched_ : EVP_sha256(); }

private:
    EVP_MD* fetched_;
};

const EVP_MD* sha256() {
    static const Sha256 digest;
    return digest.get();
}

int readError() { return errno != 0 ? errno : EIO; }

// How far a file read in pieces has got, told to its progress a MiB or so at
// a time, and once more at the end for the rest.
class PieceReports {
public:
    PieceReports(HashProgress* progress, std::uint64_t from)
        : progress_(progress), reported_(from) {}

    void hashed(std::uint64_t total) {
        if (progress_ != nullptr && total - reported_ >= pieceBytes) {
            progress_->hashed(total);
            reported_ = total;
        }
    }
    void end(std::uint64_t total) {
        if (progress_ != nullptr && total != reported_) {
            progress_->hashed(total);
        }
    }

private:
    HashProgress* const progress_;
    std::uint64_t reported_;
};

}  // namespace

/// The thread that reads a file ahead of the hashing: it fills the slots of
/// a ring in turn, each once the hashing thread has let go of it, until the
/// file's end or a read error. One file at a time; between files the thread
/// sleeps. Owned by a Hasher, whose thread alone calls start() and next().
class ReadAhead {
public:
    struct Piece {
        const unsigned char* data = nullptr;
        std::size_t size = 0;  // 0: the end, or a read error
    };

    ReadAhead() : buffer_(readAheadSlots * readAheadSlotBytes) {
        thread_ = std::thread([this] { run(); });
    }
    ~ReadAhead() {
        {
            const std::lock_guard guard(lock_);
            quit_ = true;
        }
        readerWakes_.notify_one();
        thread_.join();
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    /// Starts reading `descriptor` from its position on.
    void start(int descriptor) {
        {
            const std::lock_guard guard(lock_);
            descriptor_ = descriptor;
            filled_ = 0;
            consumed_ = 0;
            holding_ = false;
            ended_ = false;
            error_ = 0;
        }
        readerWakes_.notify_one();
    }

    /// Lets go of the piece next() gave before, and waits for the next one.
    /// An empty piece is the end: `error` is then 0 or the read's errno, and
    /// the reader has let go of the descriptor, which the caller may close.
    Piece next(int& error) {
        std::unique_lock guard(lock_);
        if (holding_) {
            holding_ = false;
            ++consumed_;
            readerWakes_.notify_one();
        }
        hasherWakes_.wait(guard, [this] { return filled_ > consumed_ || ended_; });
        if (filled_ > consumed_) {
            holding_ = true;
            const std::size_t slot = consumed_ % readAheadSlots;
            return {buffer_.data() + slot * readAheadSlotBytes, lengths_[slot]};
        }
        descriptor_ = -1;
        error = error_;
        return {};
    }

private:
    void run() {
        std::unique_lock guard(lock_);
        for (;;) {
            readerWakes_.wait(guard, [this] {
                return quit_ ||
                       (descriptor_ >= 0 && !ended_ && filled_ - consumed_ < readAheadSlots);
            });
            if (quit_) {
                return;
            }
            // The slot is the reader's alone until it is counted filled: the
            // hashing thread holds at most the oldest filled one.
            const int descriptor = descriptor_;
            const std::size_t slot = filled_ % readAheadSlots;
            guard.unlock();
            ssize_t count = 0;
            do {
                count = read(descriptor, buffer_.data() + slot * readAheadSlotBytes,
                             readAheadSlotBytes);
            } while (count < 0 && errno == EINTR);
            const int error = count < 0 ? readError() : 0;
            guard.lock();
            if (count > 0) {
                lengths_[slot] = static_cast<std::size_t>(count);
                ++filled_;
            } else {
                ended_ = true;
                error_ = error;
            }
            hasherWakes_.notify_one();
        }
    }

    std::mutex lock_;
    std::condition_variable readerWakes_;
    std::condition_variable hasherWakes_;
    std::vector<unsigned char> buffer_;                  // the slots, one after another
    std::array<std::size_t, readAheadSlots> lengths_{};  // guarded by lock_
    std::uint64_t filled_ = 0;                           // guarded by lock_
    std::uint64_t consumed_ = 0;                         // guarded by lock_
    bool holding_ = false;  // the hashing thread holds a piece; guarded by lock_
    int descriptor_ = -1;   // the file being read, or -1; guarded by lock_
    bool ended_ = false;    // guarded by lock_
    int error_ = 0;         // guarded by lock_
    bool quit_ = false;     // guarded by lock_
    std::thread thread_;
};

Hasher::Hasher() : context_(EVP_MD_CTX_new()), buffer_(readBytes) {
    installBusErrorHandler();
    reservationSize_ = windowBytes + alignmentBytes;
    void* reserved = mmap(nullptr, reservationSize_, PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved != MAP_FAILED) {
        reservation_ = static_cast<unsigned char*>(reserved);
        const auto address = reinterpret_cast<std::uintptr_t>(reservation_);
        mapping_ = reservation_ + (alignmentBytes - address % alignmentBytes) % alignmentBytes;
    }
}

Hasher::~Hasher() {
    readAhead_.reset();
    if (reservation_ != nullptr) {
        munmap(reservation_, reservationSize_);
    }
    EVP_MD_CTX_free(context_);
}

int Hasher::hashFile(const char* path, std::uint64_t expectedSize, Digest& digest,
                     HashProgress* progress) {
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        return errno;
    }
    EVP_DigestInit_ex(context_, sha256(), nullptr);
    int error = 0;
    struct stat status {};
    if (expectedSize == unknownSize && fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
        // Its size now, so that a small file is read without the read that
        // finds its end.
        expectedSize = static_cast<std::uint64_t>(status.st_size);
        if (progress != nullptr) {
            progress->sized(expectedSize);
        }
    }
    if (expectedSize >= readAheadFromBytes && fstat(descriptor, &status) == 0 &&
        S_ISREG(status.st_mode) &&
        static_cast<std::uint64_t>(status.st_size) >= readAheadFromBytes &&
        mapsPoorly(descriptor) && startReadAhead()) {
        error = digestReadAhead(descriptor, progress);
    } else if (expectedSize >= mapFromBytes && mapping_ != nullptr &&
               fstat(descriptor, &status) == 0 &&
               static_cast<std::uint64_t>(status.st_size) >= mapFromBytes) {
        bool fellBack = false;
        error = digestMapped(descriptor, static_cast<std::uint64_t>(status.st_size), fellBack,
                             progress);
        if (fellBack) {
            // Mapping failed part way, or the file shrank under it: start
            // again from the first byte, by reading.
            EVP_DigestInit_ex(context_, sha256(), nullptr);
            error = lseek(descriptor, 0, SEEK_SET) == 0
                        ? readRest(descriptor, 0, unknownSize, progress)
                        : errno;
        }
    } else {
        error = readRest(descriptor, 0, expectedSize, progress);
    }
    close(descriptor);
    if (error == 0) {
        finish(digest);
    }
    return error;
}

int Hasher::hashStream(const char* path, Digest& digest, HashProgress* progress) {
    const bool standardInput = path[0] == '-' && path[1] == '\0';
    if (standardInput) {
        markStandardInputRead();
    }
    const int descriptor =
        standardInput ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) {
        return errno;
    }
    EVP_DigestInit_ex(context_, sha256(), nullptr);
    const int error = readRest(descriptor, 0, unknownSize, progress);
    if (!standardInput) {
        close(descriptor);
    }
    if (error == 0) {
        finish(digest);
    }
    return error;
}

// Hashes from the descriptor's position to its end, `from` bytes having been
// hashed before.
//
// A read that returns less than asked, leaving the file at the size its
// stat gave (`expected`), is taken for its end: a regular file reads short
// only there, and the read that would return 0 is a system call per small
// file, which on a million of them is a good part of the run. A file that
// grew is read on to its new end.
int Hasher::readRest(int descriptor, std::uint64_t from, std::uint64_t expected,
                     HashProgress* progress) {
    std::uint64_t total = from;
    PieceReports reports(progress, from);
    for (;;) {
        const ssize_t count = read(descriptor, buffer_.data(), buffer_.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return readError();
        }
        if (count == 0) {
            break;
        }
        EVP_DigestUpdate(context_, buffer_.data(), static_cast<std::size_t>(count));
        total += static_cast<std::uint64_t>(count);
        if (static_cast<std::size_t>(count) < buffer_.size() && total == expected) {
            break;
        }
        reports.hashed(total);
    }
    reports.end(total);
    return 0;
}

int Hasher::digestMapped(int descriptor, std::uint64_t size, bool& fellBack,
                         HashProgress* progress) {
    int error = 0;
    std::uint64_t offset = 0;
    while (offset < size && !fellBack) {
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(windowBytes, size - offset));
        void* mapped = mmap(mapping_, length, PROT_READ, MAP_SHARED | MAP_FIXED, descriptor,
                            static_cast<off_t>(offset));
        if (mapped == MAP_FAILED) {
            fellBack = true;
            break;
        }
        mappedBytes_ = std::max(mappedBytes_, length);
        for (std::size_t at = 0; at < length; at += pieceBytes) {
            const std::size_t piece = std::min(pieceBytes, length - at);
            if (!updateMapped(context_, mapping_ + at, piece)) {
                fellBack = true;
                break;
            }
            if (progress != nullptr) {
                progress->hashed(offset + at + piece);
            }
        }
        offset += length;
    }
    if (mappedBytes_ != 0) {
        // Back to an empty reservation: the file's pages are no longer ours.
        // Should that fail, the next file's window replaces the mapping.
        static_cast<void>(mmap(mapping_, mappedBytes_, PROT_NONE,
                               MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        mappedBytes_ = 0;
    }
    if (!fellBack) {
        // What the file gained since fstat is hashed too, as a reader would.
        error = lseek(descriptor, static_cast<off_t>(size), SEEK_SET) >= 0
                    ? readRest(descriptor, size, unknownSize, progress)
                    : errno;
    }
    return error;
}

bool Hasher::startReadAhead() {
    if (!readAhead_) {
        try {
            readAhead_ = std::make_unique<ReadAhead>();
        } catch (const std::system_error&) {
            return false;  // no thread to be had: the file is mapped instead
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    return true;
}

// Hashes the file from its first byte to its end, as the reader thread
// reads it, reporting its progress a MiB or so at a time.
int Hasher::digestReadAhead(int descriptor, HashProgress* progress) {
    readAhead_->start(descriptor);
    std::uint64_t total = 0;
    PieceReports reports(progress, 0);
    int error = 0;
    try {
        for (;;) {
            const ReadAhead::Piece piece = readAhead_->next(error);
            if (piece.size == 0) {
                break;
            }
            EVP_DigestUpdate(context_, piece.data, piece.size);
            total += piece.size;
            reports.hashed(total);
        }
    } catch (...) {
        // The reader lets go of the descriptor only at the file's end: the
        // caller closes it on the way out, so the rest is read and dropped.
        while (readAhead_->next(error).size != 0) {
        }
        throw;
    }
    if (error == 0) {
        reports.end(total);
    }
    return error;
}

void Hasher::finish(Digest& digest) {
    unsigned length = 0;
    EVP_DigestFinal_ex(context_, digest.data(), &length);
}

}  // namespace Sha256Tree
