/*
 * Avoids parsing plan files again while they are unchanged. load compares a stamp from stat with
 * the stored one and reads the file on a mismatch; the mutex guards only the map, so a slow read
 * does not hold up other threads.
 */
#include "mcp/plan_cache.h"

#include <algorithm>
#include <sys/stat.h>
#include <time.h>

namespace pelvane::mcp
{

namespace
{
PlanCache::Loaded loadPlan (const std::string& path)
{
    auto loaded = plan::LoadFile (path);
    // A failed load is kept like a good one, with an empty tool, so a broken file is not parsed
    // again until it changes.
    ToolDef tool = loaded.ok() ? planToToolDef (loaded.value()) : ToolDef {};
    return std::make_shared<const PlanCache::LoadedPlan> (PlanCache::LoadedPlan { std::move (loaded), std::move (tool) });
}
} // namespace

bool PlanCache::Stamp::operator== (const Stamp& other) const
{
    return device == other.device && inode == other.inode && size == other.size
           && modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec
           && changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

PlanCache::Loaded PlanCache::load (const std::string& path)
{
    struct stat st {};
    if (::stat (path.c_str(), &st) != 0)
    {
        {
            std::lock_guard<std::mutex> lock (m);
            entries.erase (path);
        }
        // Still tries to load, so the caller gets the loader's own error for the path.
        return loadPlan (path);
    }

    // Taken before the read: a write that lands during the read changes the
    // stamp, so the next call reads the file again.
    Stamp stamp;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = st.st_mtim;
    stamp.changed = st.st_ctim;
    {
        std::lock_guard<std::mutex> lock (m);
        if (const auto it = entries.find (path); it != entries.end() && it->second.stamp == stamp)
            return it->second.loaded;
    }

    auto loaded = loadPlan (path);
    timespec now {};
    ::clock_gettime (CLOCK_REALTIME, &now);
    std::lock_guard<std::mutex> lock (m);
    // A file modified at second 100 is stored from second 103 on; at 102 the test 102 < 102 fails
    // and any older entry is dropped.
    if (stamp.modified.tv_sec + settleSeconds < now.tv_sec)
        entries[path] = Entry { stamp, loaded };
    else
        entries.erase (path);
    return loaded;
}

void PlanCache::retainOnly (const std::vector<std::string>& paths)
{
    std::lock_guard<std::mutex> lock (m);
    for (auto it = entries.begin(); it != entries.end();)
    {
        if (std::find (paths.begin(), paths.end(), it->first) == paths.end())
            it = entries.erase (it);
        else
            ++it;
    }
}

} // namespace pelvane::mcp
