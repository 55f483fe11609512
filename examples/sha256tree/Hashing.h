// SPDX-License-Identifier: Apache-2.0
// Hashing one file with SHA-256: reading it the cheapest way its size
// allows, and telling the caller how far it has got.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace Sha256Tree {

using Digest = std::array<unsigned char, 32>;

/// Hears how many bytes of a file have been hashed so far. Called on the
/// hashing thread about once per MiB. The count may start again from 0 once,
/// when a mapped file shrank and is read again.
class HashProgress {
public:
    virtual void hashed(std::uint64_t bytesSoFar) = 0;
    /// A file hashed with an unknown size: its size, found once it is open,
    /// before the first of its bytes is read.
    virtual void sized(std::uint64_t /*size*/) {}

protected:
    HashProgress() = default;
    HashProgress(const HashProgress&) = default;
    HashProgress& operator=(const HashProgress&) = default;
    ~HashProgress() = default;
};

/// The state one thread needs to hash files: a digest context, a read
/// buffer, an address range to map files into and, once a large file on a
/// file system that maps poorly has needed it, a thread that reads ahead of
/// the hashing. Not thread-safe: each worker owns one.
class ReadAhead;

class Hasher {
public:
    /// For hashFile(): the size is not known (a file named in a list).
    static constexpr std::uint64_t unknownSize = ~std::uint64_t{0};

    Hasher();
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    /// Hashes the regular file at `path`, whose size the walk found to be
    /// `expectedSize` (it may have changed since: all of what is there is
    /// hashed), or unknownSize. Returns 0, or the errno of what failed.
    int hashFile(const char* path, std::uint64_t expectedSize, Digest& digest,
                 HashProgress* progress);

    /// Hashes what can be read from `path` ("-" for standard input) until
    /// its end, as a stream: a FIFO or a device. Returns 0, or an errno.
    int hashStream(const char* path, Digest& digest, HashProgress* progress);

private:
    int readRest(int descriptor, std::uint64_t from, std::uint64_t expected,
                 HashProgress* progress);
    int digestMapped(int descriptor, std::uint64_t size, bool& fellBack, HashProgress* progress);
    bool startReadAhead();
    int digestReadAhead(int descriptor, HashProgress* progress);
    void finish(Digest& digest);

    EVP_MD_CTX* context_;
    std::vector<unsigned char> buffer_;
    // An aligned range of address space, mapped to nothing between files.
    unsigned char* mapping_ = nullptr;
    unsigned char* reservation_ = nullptr;
    std::size_t reservationSize_ = 0;
    std::size_t mappedBytes_ = 0;
    std::unique_ptr<ReadAhead> readAhead_;  // made on first use
};

}  // namespace Sha256Tree
