/*
 * Writes a SKILL.md built from the binary name and the plans found in an optional directory.
 * Loading comes first, then the output directory, then the file.
 */
#include "helpers.h"

#include "skill/template.h"
#include "support/fs.h"
#include "support/path.h"

#include <cerrno>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace pelvane::cmd
{

namespace
{
bool isYamlFile (const support::DirEntry& e)
{
    const std::string& n = e.name;
    // The size test must come first: for "a.md" the unsigned 4 - 5 would wrap and compare would
    // throw. The match is case-sensitive, and ".yml" doesn't count.
    return ! e.isDir && n.size() >= 5 && n.compare (n.size() - 5, 5, ".yaml") == 0;
}
} // namespace

int runSkill (const CLI::App& command, const CommandLine& cl)
{
    skill::TemplateData data;
    data.Binary = cl.binary;

    // The plans are read before anything is created, so a bad directory
    // leaves no output behind.
    if (! cl.plansDir.empty())
    {
        auto entries = support::listDir (cl.plansDir);
        if (! entries.ok())
            return commandError (command, "reading plans directory: " + entries.error());
        for (const auto& e : entries.value())
        {
            if (! isYamlFile (e))
                continue;
            auto loaded = plan::LoadFile (support::join ({ cl.plansDir, e.name }));
            // A plan that fails to load is left out without a message; the others still go in.
            if (loaded.ok())
                data.Plans.push_back ({ e.name, std::move (loaded).value() });
        }
    }

    if (auto made = support::mkdirAll (cl.output, 0755); ! made.ok())
        return commandError (command, "creating output directory: " + made.error());

    const std::string path = support::join ({ cl.output, "SKILL.md" });
    // An existing SKILL.md is emptied here, so a failed write below doesn't bring the old text
    // back.
    const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return commandError (command, "creating SKILL.md: open " + path + ": " + support::errnoText (errno));

    if (auto written = support::writeAll (fd, skill::render (data)); ! written.ok())
    {
        ::close (fd);
        return commandError (command, "rendering template: " + written.error());
    }
    std::cout << "Skill generated: " << path << "\n" << std::flush;
    ::close (fd);
    return 0;
}

} // namespace pelvane::cmd
