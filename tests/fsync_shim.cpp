// A stand-in for fsync, preloaded (LD_PRELOAD) into the built swarmnet by the
// save tests, so they can see what a save does when the disk fails or is slow.
// SWARMNET_FSYNC_SHIM chooses:
//   fail-file    fsync of a regular file fails with EIO;
//   fail-folder  fsync of a folder fails with EIO;
//   hold:FOLDER  fsync of a regular file creates FOLDER/fsync-started, then
//                waits until FOLDER/fsync-release exists (at most a minute)
//                before it syncs.
// Without it, every fsync is the real one.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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

}  // namespace

extern "C" int fsync(int fd) {
    const char* choice = std::getenv("SWARMNET_FSYNC_SHIM");
    struct stat info {};
    if (choice == nullptr || fstat(fd, &info) != 0) return real_fsync(fd);
    const std::string mode = choice;
    if ((mode == "fail-file" && S_ISREG(info.st_mode)) || (mode == "fail-folder" && S_ISDIR(info.st_mode))) {
        errno = EIO;
        return -1;
    }
    if (mode.rfind("hold:", 0) == 0 && S_ISREG(info.st_mode)) {
        const std::string folder = mode.substr(5);
        const int started = open((folder + "/fsync-started").c_str(), O_WRONLY | O_CREAT, 0644);
        if (started >= 0) close(started);
        for (int tick = 0; tick < 6000 && !exists(folder + "/fsync-release"); ++tick) {
            const timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);  // a signal cuts a pause short; the loop goes on
        }
    }
    return real_fsync(fd);
}
