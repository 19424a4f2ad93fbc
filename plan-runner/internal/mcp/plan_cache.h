#pragma once

#include "mcp/tools.h"
#include "plan/plan.h"
#include "support/result.h"

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace pelvane::mcp
{

// Loaded plan files, each kept while the file keeps its size, modification
// and change times and inode, so a file edited, replaced or removed between
// two calls is loaded anew by the next one. Some file systems keep the times
// to the second or two only, where an edit that keeps the size keeps the
// stamp too; so a file changed less than settleSeconds before it was read is
// read again on every call until it is older. Any thread may call.
class PlanCache
{
public:
    struct LoadedPlan
    {
        Result<plan::Plan> plan; // what plan::LoadFile gives
        ToolDef tool;            // the plan's tool list entry, when it loaded
    };
    using Loaded = std::shared_ptr<const LoadedPlan>;

    // The plan file at path, from the cache when the file is unchanged.
    Loaded load (const std::string& path);

    // Drops every file not in paths (the plans directory's current files), so
    // removed files do not stay in memory.
    void retainOnly (const std::vector<std::string>& paths);

private:
    struct Stamp
    {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified {};
        timespec changed {};

        bool operator== (const Stamp& other) const;
    };

    struct Entry
    {
        Stamp stamp;
        Loaded loaded;
    };

    static constexpr time_t settleSeconds = 2;

    std::mutex m; // guards entries
    std::map<std::string, Entry> entries;
};

} // namespace pelvane::mcp
