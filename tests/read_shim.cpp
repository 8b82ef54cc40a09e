// A stand-in for read, preloaded (LD_PRELOAD) into the built swarmnet by the
// samples reader's tests, so they can see what a reading does when the disk
// fails in the middle of a file. SWARMNET_READ_SHIM="OFFSET:PATH": reads of
// the file PATH (the same file, by device and inode) give its bytes up to
// OFFSET, as a disk with a bad block there does, then fail with EIO. Reads of
// every other file, and every read without it, are the real ones.
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

using Read = ssize_t (*)(int, void*, size_t);

ssize_t real_read(int fd, void* buffer, size_t count) {
    static const Read next = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
    return next(fd, buffer, count);
}

// The offset at which reads of `fd` fail, or -1 when `fd` is not the chosen file.
off_t failing_offset(int fd) {
    const char* choice = std::getenv("SWARMNET_READ_SHIM");
    if (choice == nullptr) return -1;
    char* path = nullptr;
    const long long offset = std::strtoll(choice, &path, 10);
    if (path == choice || *path != ':') return -1;
    struct stat chosen {}, read_from {};
    if (stat(path + 1, &chosen) != 0 || fstat(fd, &read_from) != 0) return -1;
    if (chosen.st_dev != read_from.st_dev || chosen.st_ino != read_from.st_ino) return -1;
    return static_cast<off_t>(offset);
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    const off_t fails_at = failing_offset(fd);
    if (fails_at < 0) return real_read(fd, buffer, count);
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0) return real_read(fd, buffer, count);
    if (at >= fails_at) {
        errno = EIO;
        return -1;
    }
    const size_t before = static_cast<size_t>(fails_at - at);
    return real_read(fd, buffer, count < before ? count : before);
}

// A fortified build's read of a buffer of known size.
extern "C" ssize_t __read_chk(int fd, void* buffer, size_t count, size_t /*buffer_size*/) {
    return read(fd, buffer, count);
}
