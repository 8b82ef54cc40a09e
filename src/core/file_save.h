// The save of any file: the checks before a file is written, and its
// replacement once the new content is complete and on disk.
#pragma once

#include <functional>
#include <string>
#include <vector>

// What a save writes, for its messages: the file's name in them ("network
// file") and the codes of a file that cannot be opened or created and of a
// write that failed.
struct SavedFileKind {
    const char* noun;
    int cannot_open_code;
    int write_failed_code;
};

// The save of save_network_file for any file: the same checks, the same
// replacement once complete and on disk (signals held meanwhile, the folder
// synced), its messages naming `kind`.
void save_file(const std::string& fileName, const SavedFileKind& kind,
               const std::function<std::vector<unsigned char>()>& make_bytes);

// The file a save under `fileName` writes: the name with the symbolic links of
// its last component followed, as the save follows them (a relative link read
// from the folder that holds it). Empty for the links of /proc (/dev/stdout,
// /dev/fd/N), which name open files that a save writes in place.
std::string file_a_save_writes(const std::string& fileName);

// Throws "Error opening file: <fileName>" with `cannot_open_code` unless a
// save could write `fileName` (see check_network_file_writable).
void check_file_writable(const std::string& fileName, int cannot_open_code);
