// The save of every file swarmnet writes (the network file, the checkpoint):
// a file is replaced only once its new content is complete and on disk, the
// signals held meanwhile. It knows nothing of what the bytes mean.
#include "file_save.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "signal_hold.h"
#include "util.h"

namespace {

// Writes all of `data` to `fd`, retrying short writes; false on failure.
bool write_all(int fd, const unsigned char* data, size_t bytes) {
    while (bytes > 0) {
        const ssize_t written = ::write(fd, data, bytes);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        bytes -= static_cast<size_t>(written);
    }
    return true;
}

std::string folder_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_in_folder(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a save replaces: `path` with the symbolic links of its last
// component followed, a relative link read from the folder that holds it. A
// dangling link gives the path it points to, so the save creates that file and
// the link stays a link. Empty for the links of /proc (/dev/stdout,
// /dev/fd/N), which name open files rather than paths: those are written in
// place. A loop is left as it is: opening it then fails.
std::string resolve_links(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code failed;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, failed))) break;
        struct statfs folder {};
        if (::statfs(folder_of(path).c_str(), &folder) == 0 && folder.f_type == PROC_SUPER_MAGIC) {
            return "";
        }
        const std::filesystem::path target = std::filesystem::read_symlink(path, failed);
        if (failed) break;
        path = target.is_absolute() ? target.string() : folder_of(path) + "/" + target.string();
    }
    return path;
}

// The same file: its device and inode, and its type, since a name freed and
// taken again at once (a file replaced by a link) may get the same inode.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

// The folder that holds the file a save writes, opened once: every later step
// names the file relative to it and never follows a link, so a link or file
// swapped in after the check is refused, not followed. A folder the user may
// write and search but not read is opened as a path: usable, but not syncable.
int open_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != EACCES) return fd;
    return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Creates the temporary file that is renamed over `name` in `folder`: the
// name and a random suffix, the name cut (not inside a UTF-8 character) where
// both together would pass the folder's limit on name length, so that every
// name the folder can hold has a temporary file beside it.
int create_temporary(int folder, const std::string& name, std::string& temporary) {
    static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const long limit = ::fpathconf(folder, _PC_NAME_MAX);
    const size_t longest = limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
    const size_t suffix = 7;  // '.' and six letters
    size_t kept = name.size();
    if (kept + suffix > longest) {
        kept = longest > suffix ? longest - suffix : 0;
        while (kept > 0 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) --kept;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t bits = 0;
        if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
            struct timespec now {};
            ::clock_gettime(CLOCK_REALTIME, &now);
            bits = (static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                    (static_cast<uint64_t>(::getpid()) << 40)) * 0x9E3779B97F4A7C15ull + attempt;
        }
        temporary = name.substr(0, kept) + ".";
        for (int letter = 0; letter < 6; ++letter, bits /= 62) temporary += kLetters[bits % 62];
        const int fd = ::openat(folder, temporary.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Gives the temporary file what the file it replaces has: its owner where the
// user may give a file away, else its group where the user belongs to that
// group, and its permissions. A new file gets the permissions a plain file
// creation would give (0666 less the umask).
void take_attributes(int fd, const struct stat* existing) {
    if (existing == nullptr) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
        return;
    }
    if (::fchown(fd, existing->st_uid, existing->st_gid) != 0 &&
        ::fchown(fd, static_cast<uid_t>(-1), existing->st_gid) != 0) {
        // Neither: the file becomes the user's, with the user's group.
    }
    ::fchmod(fd, existing->st_mode & 07777);
}

// Opens the file a save writes in place: `name` in `folder` (`nofollow`
// O_NOFOLLOW) or a /proc link's open file (AT_FDCWD, 0). An existing file must
// be the one checked; a missing one is created. -1 on failure, with `taken`
// set when another file or a link holds the name now.
int open_in_place(int folder, const char* name, const struct stat* checked, int nofollow, bool& taken) {
    taken = false;
    const int fd = checked != nullptr
                       ? ::openat(folder, name, O_WRONLY | O_CLOEXEC | nofollow)
                       : ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | nofollow, 0666);
    if (fd < 0) {
        taken = (errno == ELOOP && nofollow != 0) || (errno == EEXIST && checked == nullptr);
        return -1;
    }
    struct stat opened {};
    if (checked != nullptr && (::fstat(fd, &opened) != 0 || !same_file(opened, *checked))) {
        ::close(fd);
        taken = true;
        return -1;
    }
    return fd;
}

// Empties a regular file, writes `bytes`, syncs the file and closes `fd`: 0,
// or the reason of the first failure. Devices and FIFOs are neither emptied
// nor synced; their writes are checked all the same.
int write_and_close(int fd, const std::vector<unsigned char>& bytes) {
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    const bool written = (!regular || ::ftruncate(fd, 0) == 0) &&
                         write_all(fd, bytes.data(), bytes.size()) && (!regular || ::fsync(fd) == 0);
    int reason = written ? 0 : errno;
    if (::close(fd) != 0 && reason == 0) reason = errno;
    return reason;
}

// Syncs the folder after a name was made or replaced in it, so that a save
// reported as done survives a crash: 0, or the reason of the failure. A folder
// opened as a path cannot be synced (EBADF), nor can some file systems sync a
// folder (EINVAL): the file's own sync is then all there is.
int sync_folder(int folder) {
    if (::fsync(folder) == 0 || errno == EBADF || errno == EINVAL) return 0;
    return errno;
}

[[noreturn]] void refuse_to_open(const std::string& fileName, const SavedFileKind& kind) {
    error("Error opening file: " + fileName, kind.cannot_open_code);
}

[[noreturn]] void report_failed_save(const std::string& fileName, const SavedFileKind& kind,
                                     const std::string& reason, const char* outcome) {
    error("Error writing " + std::string(kind.noun) + " " + fileName + " (in folder " +
              folder_of(fileName) + "): " + reason + "; " + outcome,
          kind.write_failed_code);
}

const char kNameTaken[] = "another file or a link took its name during the save";
const char kUnchanged[] = "any existing file of that name is unchanged";
const char kInPlace[] = "it was written in place and may be incomplete";

// Writes `bytes` to the file `fileName` names, `existing` its status when it
// exists. A new file, or an existing regular file with one name, is written to
// a temporary file beside it that takes its attributes and is renamed over it
// once every byte is on disk, the signals held meanwhile so that the
// temporary file is renamed or removed whatever arrives; the folder is then
// synced. Everything else is written in place.
void write_saved_file(const std::string& fileName, const SavedFileKind& kind,
                      const struct stat* existing, const std::vector<unsigned char>& bytes) {
    const std::string not_durable = "the " + std::string(kind.noun) + " was written, but may not survive a crash";
    bool taken = false;
    const std::string resolved = resolve_links(fileName);
    if (resolved.empty()) {
        const int fd = open_in_place(AT_FDCWD, fileName.c_str(), existing, 0, taken);
        if (fd < 0 && taken) report_failed_save(fileName, kind, kNameTaken, "nothing was written");
        if (fd < 0) refuse_to_open(fileName, kind);
        const int failure = write_and_close(fd, bytes);
        if (failure != 0) report_failed_save(fileName, kind, std::strerror(failure), kInPlace);
        return;
    }
    const std::string name = name_in_folder(resolved);
    const int folder = open_folder(folder_of(resolved));
    if (folder >= 0 && name.empty()) ::close(folder);
    if (folder < 0 || name.empty()) refuse_to_open(fileName, kind);
    // Fails the save, closing the folder first.
    auto fail = [&](const std::string& reason, const char* outcome) {
        ::close(folder);
        report_failed_save(fileName, kind, reason, outcome);
    };
    // The name still holds the file checked, or is still free.
    auto unchanged = [&] {
        struct stat now {};
        if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
            return existing == nullptr && errno == ENOENT;
        }
        return existing != nullptr && same_file(now, *existing);
    };
    if (!unchanged()) fail(kNameTaken, "nothing was written");

    const bool replace =
        existing == nullptr || (S_ISREG(existing->st_mode) && existing->st_nlink == 1);
    if (existing != nullptr && replace) {
        // An existing file the user may not write is refused, as opening it would be.
        const int probe = ::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (probe < 0) {
            ::close(folder);
            refuse_to_open(fileName, kind);
        }
        ::close(probe);
    }
    if (replace) {
        hold_signals();
        std::string temporary;
        const int fd = create_temporary(folder, name, temporary);
        if (fd < 0) {
            release_signals(false);  // a folder that cannot take a temporary file
        } else {
            take_attributes(fd, existing);
            int failure = write_and_close(fd, bytes);
            bool name_taken = false;
            if (failure == 0) {
                name_taken = !unchanged();
                if (!name_taken && ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
                    failure = errno;
                }
            }
            if (failure == 0 && !name_taken) {
                failure = sync_folder(folder);
                release_signals(false);
                if (failure != 0) fail(std::strerror(failure), not_durable.c_str());
                ::close(folder);
                return;
            }
            ::unlinkat(folder, temporary.c_str(), 0);
            // The folder takes new files but does not let this user replace
            // that one (a sticky folder such as /tmp holding another user's
            // file). The file itself is writable, so it is written in place.
            const bool in_place = !name_taken && (failure == EPERM || failure == EACCES);
            release_signals(failure == EFBIG);
            if (name_taken) fail(kNameTaken, kUnchanged);
            if (!in_place) fail(std::strerror(failure), kUnchanged);
        }
    }

    const int fd = open_in_place(folder, name.c_str(), existing, O_NOFOLLOW, taken);
    if (fd < 0) {
        if (taken) fail(kNameTaken, "nothing was written");
        ::close(folder);
        refuse_to_open(fileName, kind);
    }
    int failure = write_and_close(fd, bytes);
    if (failure != 0) fail(std::strerror(failure), kInPlace);
    if (existing == nullptr) {
        failure = sync_folder(folder);
        if (failure != 0) fail(std::strerror(failure), not_durable.c_str());
    }
    ::close(folder);
}

}  // namespace



std::string file_a_save_writes(const std::string& fileName) { return resolve_links(fileName); }

void check_file_writable(const std::string& fileName, int cannot_open_code) {
    struct stat info {};
    bool writable = false;
    if (fileName.empty()) {
        writable = false;  // no file can have an empty name
    } else if (::stat(fileName.c_str(), &info) == 0) {
        writable = !S_ISDIR(info.st_mode) &&
                   ::faccessat(AT_FDCWD, fileName.c_str(), W_OK, AT_EACCESS) == 0;
    } else if (errno == ENOENT) {
        const std::string resolved = resolve_links(fileName);
        const std::string folder = folder_of(resolved.empty() ? fileName : resolved);
        writable = ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                   ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
    }
    if (!writable) error("Error opening file: " + fileName, cannot_open_code);
}

void save_file(const std::string& fileName, const SavedFileKind& kind,
               const std::function<std::vector<unsigned char>()>& make_bytes) {
    struct stat existing {};
    const bool exists = ::stat(fileName.c_str(), &existing) == 0;
    // Only a missing name is a new file; a loop of links, a folder that cannot be
    // searched or a path through a file is refused, as opening it would be.
    if (!exists && errno != ENOENT) refuse_to_open(fileName, kind);
    if (exists && S_ISDIR(existing.st_mode)) refuse_to_open(fileName, kind);
    // Made before any file is opened: a failure to make them (a device error
    // choosing the network) ends the save here, and an existing file written
    // in place must not be emptied for nothing.
    const std::vector<unsigned char> bytes = make_bytes();
    write_saved_file(fileName, kind, exists ? &existing : nullptr, bytes);
}
