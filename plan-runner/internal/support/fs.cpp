#include "support/fs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelvane::support
{

std::string errnoText (int err)
{
    char buf[256];
    // GNU strerror_r returns the message (maybe not in buf).
    std::string s = strerror_r (err, buf, sizeof buf);
    if (! s.empty() && std::isupper (static_cast<unsigned char> (s[0])))
        s[0] = static_cast<char> (std::tolower (static_cast<unsigned char> (s[0])));
    return s;
}

namespace
{
// Callers pass errno as an argument, so it is read before the string building here can change it.
std::string opError (const char* op, const std::string& path, int err)
{
    return std::string (op) + " " + path + ": " + errnoText (err);
}
} // namespace

Result<std::string> getwd()
{
    struct stat dot {};
    const char* pwd = std::getenv ("PWD");
    if (pwd != nullptr && pwd[0] == '/' && ::stat (".", &dot) == 0)
    {
        struct stat env {};
        if (::stat (pwd, &env) == 0 && env.st_dev == dot.st_dev && env.st_ino == dot.st_ino)
            return Result<std::string>::success (pwd);
    }

    std::vector<char> buf (4096);
    for (;;)
    {
        if (::getcwd (buf.data(), buf.size()) != nullptr)
            return Result<std::string>::success (buf.data());
        if (errno != ERANGE)
            return Result<std::string>::failure ("getwd: " + errnoText (errno));
        buf.resize (buf.size() * 2);
    }
}

Result<std::vector<DirEntry>> listDir (const std::string& path)
{
    DIR* dir = ::opendir (path.c_str());
    if (dir == nullptr)
        return Result<std::vector<DirEntry>>::failure (opError ("open", path, errno));

    std::vector<DirEntry> entries;
    while (const dirent* e = ::readdir (dir))
    {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        bool isDir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN)
        {
            struct stat st {};
            const std::string full = path + "/" + name;
            isDir = ::lstat (full.c_str(), &st) == 0 && S_ISDIR (st.st_mode);
        }
        entries.push_back ({ name, isDir });
    }
    ::closedir (dir);
    std::sort (entries.begin(), entries.end(), [] (const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return Result<std::vector<DirEntry>>::success (std::move (entries));
}

Status mkdirAll (const std::string& path, mode_t mode)
{
    struct stat st {};
    if (::stat (path.c_str(), &st) == 0)
    {
        if (S_ISDIR (st.st_mode))
            return okStatus();
        return Status::failure (opError ("mkdir", path, ENOTDIR));
    }

    // Create the parent first (strip trailing slashes, then the last element).
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    std::size_t slash = path.rfind ('/', end - 1);
    if (slash != std::string::npos && slash > 0)
    {
        auto parent = mkdirAll (path.substr (0, slash), mode);
        if (! parent.ok())
            return parent;
    }

    if (::mkdir (path.c_str(), mode) != 0)
    {
        const int err = errno;
        // Someone else may have created it meanwhile.
        if (::lstat (path.c_str(), &st) == 0 && S_ISDIR (st.st_mode))
            return okStatus();
        return Status::failure (opError ("mkdir", path, err));
    }
    return okStatus();
}

Status writeAll (int fd, std::string_view data)
{
    std::size_t done = 0;
    while (done < data.size())
    {
        const ssize_t n = ::write (fd, data.data() + done, data.size() - done);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            // A peer may hand over a non-blocking descriptor: wait, never drop.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
            {
                pollfd p { fd, POLLOUT, 0 };
                ::poll (&p, 1, -1);
                continue;
            }
            return Status::failure (errnoText (errno));
        }
        done += static_cast<std::size_t> (n);
    }
    return okStatus();
}

Status writeFile (const std::string& path, const std::string& data, bool append, mode_t mode)
{
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    const int fd = ::open (path.c_str(), flags, mode);
    if (fd < 0)
        return Status::failure (opError ("open", path, errno));

    if (auto written = writeAll (fd, data); ! written.ok())
    {
        ::close (fd);
        return Status::failure ("write " + path + ": " + written.error());
    }
    if (::close (fd) != 0)
        return Status::failure (opError ("close", path, errno));
    return okStatus();
}

Result<std::string> readFile (const std::string& path)
{
    const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Result<std::string>::failure (opError ("open", path, errno));

    std::string data;
    char buf[65536];
    for (;;)
    {
        const ssize_t n = ::read (fd, buf, sizeof buf);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            const int err = errno;
            ::close (fd);
            return Result<std::string>::failure (opError ("read", path, err));
        }
        if (n == 0)
            break;
        data.append (buf, static_cast<std::size_t> (n));
    }
    ::close (fd);
    return Result<std::string>::success (std::move (data));
}

} // namespace pelvane::support
