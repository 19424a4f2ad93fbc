/*
 * Works on path text alone and never asks the file system, so symbolic links play no part. join()
 * and parentDir() only prepare a string and leave the normalising to clean(), which builds its
 * output in one pass from left to right.
 */
#include "support/path.h"

namespace pelvane::support
{

std::string clean (std::string_view path)
{
    if (path.empty())
        return ".";

    const bool rooted = path[0] == '/';
    const std::size_t n = path.size();
    std::string out;
    if (rooted)
        out.push_back ('/');

    // Length of out that ".." may not go below.
    std::size_t dotdot = out.size();
    std::size_t r = rooted ? 1 : 0;

    while (r < n)
    {
        if (path[r] == '/')
            ++r;
        else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/'))
            ++r;
        else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/'))
        {
            // With "a/b/../c", out is "a/b" here, is cut back to "a", and then grows to "a/c". For
            // "/.." neither branch applies and the element vanishes.
            r += 2;
            if (out.size() > dotdot)
            {
                // Back up to the previous slash.
                auto w = out.size() - 1;
                while (w > dotdot && out[w] != '/')
                    --w;
                out.resize (w);
            }
            else if (! rooted)
            {
                if (! out.empty())
                    out += '/';
                out += "..";
                dotdot = out.size();
            }
        }
        else
        {
            // A rooted out of length 1 already ends in its slash, so no second one is added.
            if ((rooted && out.size() != 1) || (! rooted && ! out.empty()))
                out += '/';
            while (r < n && path[r] != '/')
                out += path[r++];
        }
    }

    // Reached when everything cancels out, as in "a/..".
    if (out.empty())
        return ".";
    return out;
}

std::string join (std::initializer_list<std::string_view> elements)
{
    std::string joined;
    bool any = false;
    for (auto e : elements)
    {
        if (e.empty())
            continue;
        if (any)
            joined += '/';
        joined += e;
        any = true;
    }
    // Must come before clean(), which would turn the empty text into ".".
    if (! any)
        return "";
    return clean (joined);
}

std::string parentDir (std::string_view path)
{
    const auto slash = path.rfind ('/');
    if (slash == std::string_view::npos)
        return ".";
    // Keeping the slash makes "/x" give "/" instead of "."; for "a/b" clean() drops it again and
    // gives "a".
    return clean (path.substr (0, slash + 1));
}

} // namespace pelvane::support
