// Shared by the fuzz targets: error() becomes an exception that the target
// catches as an expected outcome, and fuzz input becomes a file that the
// program's own readers open by name.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <streambuf>
#include <string>

#include "util.h"

struct ExpectedExit {
    int code;
};

inline void throw_expected_exit(const std::string&, int code) { throw ExpectedExit{code}; }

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

// Discards what the code under test prints on standard output.
struct SilenceStdout {
    struct NullBuffer : std::streambuf {
        int overflow(int c) override { return c; }
    } null_buffer;
    std::streambuf* saved = std::cout.rdbuf(&null_buffer);
    ~SilenceStdout() { std::cout.rdbuf(saved); }
};

// Installs the throwing handler once per process.
inline bool install_fuzz_error_handler() {
    set_error_handler(throw_expected_exit);
    return true;
}
