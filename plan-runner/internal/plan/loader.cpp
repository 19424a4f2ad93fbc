#include "plan/plan.h"

#include "support/fs.h"
#include "support/quote.h"

#include <yaml-cpp/yaml.h>

#include <map>
#include <stdexcept>

namespace pelvane::plan
{

namespace
{
// A decoding problem; its text follows "parsing YAML: ".
struct DecodeError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

int lineOf (const YAML::Node& n) { return n.Mark().line + 1; }

// Walks the document into the plan records. Only known keys are walked, and
// every visit counts against the budget, so aliases cannot multiply work.
class Walker
{
public:
    // A null document is not an error here: it yields an empty Plan, which Load then rejects for
    // having no steps. Unknown top-level keys fall through the chain and are ignored.
    Plan plan (const YAML::Node& root)
    {
        Plan p;
        visit();
        if (! root.IsDefined() || root.IsNull())
            return p;
        if (! root.IsMap())
            fail (root, "cannot decode " + kindOf (root) + " into a plan");

        forEachEntry (root, [&] (const std::string& key, const YAML::Node& value) {
            if (key == "name")
                p.Name = text (value, key);
            else if (key == "description")
                p.Description = text (value, key);
            else if (key == "inputs")
                p.Inputs = inputs (value);
            else if (key == "steps")
                p.Steps = steps (value);
        });
        return p;
    }

private:
    // Must be called on entry to each decoder and for each mapping entry. A step holding just id
    // and run costs five visits: one for the step, one for each of the two entries and one for
    // each of the two texts.
    void visit()
    {
        if (++visits > maxYamlNodeVisits)
            throw DecodeError ("document too complex");
    }

    // Being noreturn lets callers treat it as the end of a path; boolean relies on this, since it
    // has no return after its last call.
    [[noreturn]] static void fail (const YAML::Node& n, const std::string& what)
    {
        throw DecodeError ("line " + std::to_string (lineOf (n)) + ": " + what);
    }

    // Callers rule out null nodes first, so whatever is neither a sequence nor a mapping can be
    // called a scalar.
    static std::string kindOf (const YAML::Node& n)
    {
        if (n.IsSequence())
            return "a sequence";
        if (n.IsMap())
            return "a mapping";
        return "a scalar";
    }

    // Calls fn for every entry of a mapping, refusing duplicate keys.
    template <class Fn>
    void forEachEntry (const YAML::Node& map, Fn&& fn)
    {
        // Maps each key to the line where it first appeared, so that the duplicate message can
        // point back to it.
        std::map<std::string, int> seen;
        for (auto it = map.begin(); it != map.end(); ++it)
        {
            visit();
            // Copies: the iterator hands out a temporary pair.
            const YAML::Node k = it->first;
            const YAML::Node v = it->second;
            // A null key passes this test and becomes the empty string below, so it collides with
            // an explicit "" key. Keys are compared by their text alone, which makes 1 and "1"
            // duplicates as well.
            if (! k.IsNull() && ! k.IsScalar())
                fail (k, "cannot use " + kindOf (k) + " as a mapping key");
            const std::string key = k.IsNull() ? std::string() : k.Scalar();
            auto [pos, inserted] = seen.emplace (key, lineOf (k));
            if (! inserted)
                fail (k, "mapping key " + support::quote (key) + " already defined at line " + std::to_string (pos->second));
            // Runs only after the duplicate check, so callbacks may assign to their field or map
            // slot without checking for an earlier value.
            fn (key, v);
        }
    }

    // Takes a scalar by its source text, whatever type it looks like: version 1.10 stays "1.10"
    // and true becomes "true". Null gives an empty string, the same result as a missing key.
    std::string text (const YAML::Node& n, const std::string& field)
    {
        visit();
        if (! n.IsDefined() || n.IsNull())
            return {};
        if (! n.IsScalar())
            fail (n, "cannot decode " + kindOf (n) + " into the text field " + support::quote (field));
        return n.Scalar();
    }

    bool boolean (const YAML::Node& n, const std::string& field)
    {
        visit();
        if (! n.IsDefined() || n.IsNull())
            return false;
        if (n.IsScalar())
        {
            const std::string& s = n.Scalar();
            // yaml-cpp tags an untagged plain scalar "?" and a quoted one "!". So plain true is
            // accepted, while "true" in quotes passes both tests and the word lists below and ends
            // in the failure.
            const bool plain = n.Tag() == "?";
            if (plain && (s == "true" || s == "True" || s == "TRUE"))
                return true;
            if (plain && (s == "false" || s == "False" || s == "FALSE"))
                return false;
            // The YAML 1.1 words are taken plain or quoted.
            for (const char* w : { "y", "Y", "yes", "Yes", "YES", "on", "On", "ON" })
                if (s == w)
                    return true;
            for (const char* w : { "n", "N", "no", "No", "NO", "off", "Off", "OFF" })
                if (s == w)
                    return false;
            fail (n, "cannot decode " + support::quote (s) + " into the boolean field " + support::quote (field));
        }
        fail (n, "cannot decode " + kindOf (n) + " into the boolean field " + support::quote (field));
    }

    TextMap textMap (const YAML::Node& n, const std::string& field)
    {
        visit();
        TextMap m;
        if (! n.IsDefined() || n.IsNull())
            return m;
        if (! n.IsMap())
            fail (n, "cannot decode " + kindOf (n) + " into the mapping " + support::quote (field));
        // The nested name only serves error messages: a sequence under key a of "with" is reported
        // as the text field "with.a".
        forEachEntry (n, [&] (const std::string& key, const YAML::Node& value) { m[key] = text (value, field + "." + key); });
        return m;
    }

    std::map<std::string, Input> inputs (const YAML::Node& n)
    {
        visit();
        std::map<std::string, Input> m;
        if (n.IsNull())
            return m;
        if (! n.IsMap())
            fail (n, "cannot decode " + kindOf (n) + " into \"inputs\"");
        forEachEntry (n, [&] (const std::string& name, const YAML::Node& value) {
            Input in;
            // Counted in addition to the visit forEachEntry made for the entry, because the value
            // is walked here and not by a decoder of its own.
            visit();
            // An input with a null value, such as "token:" with nothing after it, is still
            // declared: it is stored with the defaults, so it is optional and has no default text.
            if (! value.IsNull())
            {
                if (! value.IsMap())
                    fail (value, "cannot decode " + kindOf (value) + " into the input " + support::quote (name));
                forEachEntry (value, [&] (const std::string& key, const YAML::Node& v) {
                    if (key == "required")
                        in.Required = boolean (v, key);
                    else if (key == "description")
                        in.Description = text (v, key);
                    else if (key == "default")
                        in.Default = text (v, key);
                });
            }
            m[name] = in;
        });
        return m;
    }

    std::vector<Step> steps (const YAML::Node& n)
    {
        visit();
        std::vector<Step> list;
        if (n.IsNull())
            return list;
        if (! n.IsSequence())
            fail (n, "cannot decode " + kindOf (n) + " into \"steps\"");
        // List order is kept, and Validate depends on it: a step may refer only to steps before
        // it.
        for (const auto& item : n)
            list.push_back (step (item));
        return list;
    }

    Step step (const YAML::Node& n)
    {
        visit();
        Step s;
        // A null list item becomes an empty step and is not dropped, so the indexes in later
        // messages still match the document. Validate rejects it for having no id.
        if (n.IsNull())
            return s;
        if (! n.IsMap())
            fail (n, "cannot decode " + kindOf (n) + " into a step");
        // The order of keys in the document does not matter, and conflicting kinds such as run
        // next to http are all stored. Validate decides whether the combination is allowed.
        forEachEntry (n, [&] (const std::string& key, const YAML::Node& value) {
            if (key == "id")
                s.ID = text (value, key);
            else if (key == "name")
                s.Description = text (value, key);
            else if (key == "run")
                s.Run = text (value, key);
            else if (key == "action")
                s.Action = text (value, key);
            else if (key == "with")
                s.Params = textMap (value, key);
            else if (key == "outputs")
                s.Outputs = textMap (value, key);
            else if (key == "destructive")
                s.Destructive = boolean (value, key);
            else if (key == "http")
                s.HTTP = http (value);
        });
        return s;
    }

    // Returns nothing for null but an engaged, empty request for {}. Validate counts the step as
    // an http step by that presence and then asks for the url.
    std::optional<HTTPRequest> http (const YAML::Node& n)
    {
        visit();
        if (n.IsNull())
            return std::nullopt;
        if (! n.IsMap())
            fail (n, "cannot decode " + kindOf (n) + " into \"http\"");
        HTTPRequest r;
        forEachEntry (n, [&] (const std::string& key, const YAML::Node& value) {
            if (key == "url")
                r.URL = text (value, key);
            else if (key == "method")
                r.Method = text (value, key);
            else if (key == "headers")
                r.Headers = textMap (value, key);
            else if (key == "body")
                r.Body = text (value, key);
        });
        return r;
    }

    // Belongs to one Walker, so the budget covers a whole document and starts again at zero with
    // each Load.
    long visits = 0;
};
} // namespace

Result<Plan> Load (std::string_view data)
{
    Plan p;
    try
    {
        // Only the first document of the stream is read.
        const YAML::Node root = YAML::Load (std::string (data));
        p = Walker().plan (root);
    }
    catch (const std::exception& e)
    {
        return Result<Plan>::failure (std::string ("parsing YAML: ") + e.what());
    }

    if (p.Steps.empty())
        return Result<Plan>::failure ("plan has no steps");
    if (p.Name.empty())
        return Result<Plan>::failure ("plan has no name");
    return Result<Plan>::success (std::move (p));
}

Result<Plan> LoadFile (const std::string& path)
{
    auto data = support::readFile (path);
    if (! data.ok())
        return Result<Plan>::failure ("reading plan file: " + data.error());
    return Load (data.value());
}

} // namespace pelvane::plan
