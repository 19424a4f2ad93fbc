#include "helpers.h"

#include "mcp/server.h"
#include "mcp/sse.h"
#include "support/fs.h"
#include "support/quote.h"

#include <ctime>

namespace pelvane::cmd
{

int runMcp (const CLI::App& command, const CommandLine& cl)
{
    // The work dir of every tool call; relative paths stay relative without one.
    const auto wd = support::getwd();
    const std::string workDir = wd.ok() ? wd.value() : std::string();

    // Log lines carry the local time; read the zone once, before any thread.
    ::tzset();

    Status status = okStatus();
    if (cl.transport == "stdio")
        status = mcp::ServeStdio (workDir, cl.plansDir);
    else if (cl.transport == "sse")
        status = mcp::ServeSSE (cl.port, workDir, cl.plansDir);
    else
        return commandError (command, "unknown transport " + support::quote (cl.transport) + " (must be stdio or sse)");

    if (! status.ok())
        return commandError (command, status.error());
    return 0;
}

} // namespace pelvane::cmd
