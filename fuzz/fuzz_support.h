// Shared by the fuzz targets: fuzz input becomes a file that the program's own
// readers open by name. A refusal is a swarmnet::Error, which a target catches
// as an expected outcome.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "checkpoint.h"
#include "swarmnet/swarmnet.h"
#include "util.h"


// An in-memory file holding the fuzz input, named through /proc so the readers
// open it like any other file; closed when the target returns.
class FuzzFile {
public:
    FuzzFile(const uint8_t* data, size_t size) : fd_(memfd_create("swarmnet-fuzz", 0)) {
        size_t written = 0;
        while (fd_ >= 0 && written < size) {
            const ssize_t n = ::write(fd_, data + written, size - written);
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
    }
    ~FuzzFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

// The fuzz input in a pipe whose writing end is closed: a file whose length
// cannot be known in advance. Empty path() when the input does not fit.
class FuzzPipe {
public:
    FuzzPipe(const uint8_t* data, size_t size) {
        int ends[2];
        if (pipe(ends) != 0) return;
        fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
        const int capacity = fcntl(ends[1], F_GETPIPE_SZ);
        if (capacity >= 0 && size <= static_cast<size_t>(capacity) &&
            ::write(ends[1], data, size) == static_cast<ssize_t>(size)) {
            read_end_ = ends[0];
        } else {
            ::close(ends[0]);
        }
        ::close(ends[1]);
    }
    ~FuzzPipe() {
        if (read_end_ >= 0) ::close(read_end_);
    }
    std::string path() const { return read_end_ < 0 ? "" : "/proc/self/fd/" + std::to_string(read_end_); }

private:
    int read_end_ = -1;
};

// Discards what the code under test prints on `stream` (standard output by
// default; the warnings go to standard error).
struct Silence {
    struct NullBuffer : std::streambuf {
        int overflow(int c) override { return c; }
    } null_buffer;
    std::ostream& stream;
    std::streambuf* saved;
    explicit Silence(std::ostream& silenced = std::cout)
        : stream(silenced), saved(silenced.rdbuf(&null_buffer)) {}
    ~Silence() { stream.rdbuf(saved); }
};

// Keeps what the code under test prints on `stream` (the warnings go to
// standard error) for the target to compare.
struct Capture {
    std::ostringstream text;
    std::ostream& stream;
    std::streambuf* saved;
    explicit Capture(std::ostream& captured) : stream(captured), saved(captured.rdbuf(text.rdbuf())) {}
    ~Capture() { stream.rdbuf(saved); }
};

// Gives the bytes of a checkpoint's frame (a checkpoint's or a swarm's state)
// the length (after the magic word and the version) and the appended checksum
// that make them pass those two checks, so that a target reaches every field
// behind them; false when the bytes are too short to hold the length.
inline bool frame_checks_pass(std::vector<unsigned char>& bytes) {
    constexpr size_t kLengthAt = 12;
    if (bytes.size() < kLengthAt + 8) return false;
    const uint64_t length = bytes.size() + 8;
    std::memcpy(bytes.data() + kLengthAt, &length, sizeof length);
    const uint64_t checksum = hash_bytes(bytes.data(), bytes.size());
    const unsigned char* at = reinterpret_cast<const unsigned char*>(&checksum);
    bytes.insert(bytes.end(), at, at + sizeof checksum);
    return true;
}
