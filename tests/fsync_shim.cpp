// A stand-in for fsync, preloaded (LD_PRELOAD) into the built swarmnet by the
// save tests, so they can see what a save does when the disk fails or is slow.
// SWARMNET_FSYNC_SHIM chooses, as a list separated by commas:
//   fail-file    fsync of a regular file fails with EIO;
//   fail-folder  fsync of a folder fails with EIO;
//   hold:FOLDER  fsync of a regular file creates FOLDER/fsync-started, then
//                waits until FOLDER/fsync-release exists (at most a minute)
//                before it syncs (or fails);
//   only:NAME    with hold, only the fsync of a save's temporary file for
//                NAME (a name that begins with "NAME.") waits.
// Without it, every fsync is the real one.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Fsync = int (*)(int);

int real_fsync(int fd) {
    static const Fsync next = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
    return next(fd);
}

bool exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// The value of the word `key` (up to the next comma) in `choice`, or "".
std::string word_value(const std::string& choice, const std::string& key) {
    for (size_t begin = 0; begin <= choice.size();) {
        const size_t end = std::min(choice.find(',', begin), choice.size());
        const std::string word = choice.substr(begin, end - begin);
        if (word.rfind(key, 0) == 0) return word.substr(key.size());
        begin = end + 1;
    }
    return "";
}

bool has_word(const std::string& choice, const std::string& word) {
    return ("," + choice + ",").find("," + word + ",") != std::string::npos;
}

// The name of the file `fd` has open, without its folder.
std::string name_of(int fd) {
    char target[4096];
    const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (length <= 0) return "";
    const std::string path(target, static_cast<size_t>(length));
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

extern "C" int fsync(int fd) {
    const char* given = std::getenv("SWARMNET_FSYNC_SHIM");
    struct stat info {};
    if (given == nullptr || fstat(fd, &info) != 0) return real_fsync(fd);
    const std::string choice = given;
    const std::string folder = word_value(choice, "hold:");
    const std::string only = word_value(choice, "only:");
    if (!folder.empty() && S_ISREG(info.st_mode) && (only.empty() || name_of(fd).rfind(only + ".", 0) == 0)) {
        const int started = open((folder + "/fsync-started").c_str(), O_WRONLY | O_CREAT, 0644);
        if (started >= 0) close(started);
        for (int tick = 0; tick < 6000 && !exists(folder + "/fsync-release"); ++tick) {
            const timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);  // a signal cuts a pause short; the loop goes on
        }
    }
    if ((has_word(choice, "fail-file") && S_ISREG(info.st_mode)) ||
        (has_word(choice, "fail-folder") && S_ISDIR(info.st_mode))) {
        errno = EIO;
        return -1;
    }
    return real_fsync(fd);
}
