#include "action/builtin.h"

#include "support/fs.h"
#include "support/json_read.h"
#include "support/json_write.h"
#include "support/quote.h"
#include "support/vform.h"

#include <cerrno>
#include <sys/stat.h>
#include <vector>

namespace pelvane::action
{

namespace
{

using nlohmann::json;

// "a.b." gives "a", "b" and "".
std::vector<std::string> splitKeys (const std::string& path)
{
    // The result has at least one element, even for an empty path, so callers may use back(). A
    // key that itself contains a dot can't be addressed.
    std::vector<std::string> keys;
    size_t start = 0;
    for (;;)
    {
        size_t dot = path.find ('.', start);
        keys.push_back (path.substr (start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            return keys;
        // After a trailing dot, start equals the path's length, which find and substr both accept;
        // the next round adds the final "".
        start = dot + 1;
    }
}

const char* kindName (const json& v)
{
    switch (v.type())
    {
        case json::value_t::array: return "array";
        case json::value_t::string: return "string";
        case json::value_t::boolean: return "bool";
        case json::value_t::null: return "null";
        case json::value_t::object: return "object";
        // Signed, unsigned and floating-point values are separate types in the library but share
        // this name.
        default: return "number";
    }
}

// Reads and parses a document that must be one JSON object.
Result<json> readObject (const std::string& text)
{
    auto parsed = support::parseJson (text);
    if (! parsed.ok())
        return parsed;
    if (! parsed.value().is_object())
        return Result<json>::failure (std::string ("cannot decode ") + kindName (parsed.value()) + " into an object");
    return parsed;
}

} // namespace

std::string JSONGet::DryRun (const Params& params) const
{
    return "Would read " + param (params, "path") + " from " + param (params, "file");
}

Result<Outputs> JSONGet::Execute (const Params& params) const
{
    auto required = requireParams ("json.get", params, { "file", "path" });
    if (! required.ok())
        return Result<Outputs>::failure (required.error());
    auto fail = [] (const std::string& e) { return Result<Outputs>::failure ("json.get: " + e); };

    auto text = support::readFile (param (params, "file"));
    if (! text.ok())
        return fail (text.error());
    auto doc = readObject (text.value());
    if (! doc.ok())
        return fail (doc.error());

    const json* current = &doc.value();
    for (const auto& key : splitKeys (param (params, "path")))
    {
        if (! current->is_object())
            return fail ("key " + support::quote (key) + ": not an object");
        auto it = current->find (key);
        if (it == current->end())
            return fail ("key " + support::quote (key) + " not found");
        current = &*it;
    }
    return Result<Outputs>::success ({ { "value", support::vform (*current) } });
}

std::string JSONSet::DryRun (const Params& params) const
{
    return "Would set " + param (params, "path") + " = " + support::quote (param (params, "value"))
         + " in " + param (params, "file");
}

Result<Outputs> JSONSet::Execute (const Params& params) const
{
    auto required = requireParams ("json.set", params, { "file", "path" });
    if (! required.ok())
        return Result<Outputs>::failure (required.error());
    auto fail = [] (const std::string& e) { return Result<Outputs>::failure ("json.set: " + e); };

    const std::string file = param (params, "file");
    json doc = json::object();
    struct stat st {};
    if (::stat (file.c_str(), &st) == 0 || errno != ENOENT)   // a missing file starts empty
    {
        auto text = support::readFile (file);
        if (! text.ok())
            return fail (text.error());
        auto parsed = readObject (text.value());
        if (! parsed.ok())
            return fail (parsed.error());
        doc = std::move (parsed.value());
    }

    const auto keys = splitKeys (param (params, "path"));
    json* current = &doc;
    for (size_t k = 0; k + 1 < keys.size(); ++k)
    {
        auto it = current->find (keys[k]);
        if (it == current->end())
            current = &((*current)[keys[k]] = json::object());
        else if (it->is_object())
            current = &*it;
        else
            return fail ("key " + support::quote (keys[k]) + ": not an object");
    }
    (*current)[keys.back()] = param (params, "value");   // always a string

    // Written last, so a failure above leaves the file as it was.
    auto written = support::writeFile (file, support::writeValue (doc, true, true), false, 0644);
    if (! written.ok())
        return fail (written.error());
    return Result<Outputs>::success ({ { "file", file } });
}

} // namespace pelvane::action
