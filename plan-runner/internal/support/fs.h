#pragma once

#include "support/result.h"

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace pelvane::support
{

// System calls on the paths and descriptors given: any thread.

// The text of an errno value, starting lower-case ("no such file or directory").
std::string errnoText (int err);

// The absolute current directory: $PWD when it is absolute and names the same
// directory as ".", else getcwd().
Result<std::string> getwd();

struct DirEntry
{
    std::string name;
    bool isDir = false; // a symlink to a directory is not a directory here
};

// The entries of a directory without "." and "..", names byte-sorted.
Result<std::vector<DirEntry>> listDir (const std::string& path);

// Creates path and every missing parent (mode before the umask); an existing
// directory is fine.
Status mkdirAll (const std::string& path, mode_t mode = 0755);

// Writes all of data to fd, retrying partial writes and EINTR; a descriptor
// that would block is waited on, never dropped. The error is errnoText's.
Status writeAll (int fd, std::string_view data);

// Writes data to path (created with mode before the umask, else truncated, or
// appended to). An existing file keeps its mode.
Status writeFile (const std::string& path, const std::string& data, bool append = false, mode_t mode = 0644);

// Reads a whole file.
Result<std::string> readFile (const std::string& path);

} // namespace pelvane::support
