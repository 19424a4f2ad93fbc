/*
 * Finds step and input references in a text and returns them in order, without overlaps, each with
 * its offsets and names. Both scans look for the fixed opening, then use NextOf to find where the
 * names end, and check the closing braces last. Text that does not fit the form is passed over
 * without an error, so callers cannot tell a malformed reference from ordinary text.
 */
#include "template/refscan.h"

namespace pelvane::tmpl
{

namespace
{
constexpr std::string_view stepPrefix = "${{steps.";
constexpr std::string_view outputsWord = ".outputs.";
constexpr std::string_view inputPrefix = "${{inputs.";

// The first position >= from holding one of the given bytes. Queries must
// not go backwards; the last answer is reused while it is still ahead, so a
// whole scan stays linear.
class NextOf
{
public:
    NextOf (std::string_view s, const char* set) : text (s), chars (set) {}

    std::size_t at (std::size_t from)
    {
        // A cached npos also holds for later positions: if nothing was found from an earlier
        // point, nothing lies ahead.
        if (searched && (cached == std::string_view::npos || cached >= from))
            return cached;
        cached = text.find_first_of (chars, from);
        searched = true;
        return cached;
    }

private:
    std::string_view text;
    const char* chars;
    std::size_t cached = std::string_view::npos;
    // Tells "not searched yet" from "searched and found nothing", since cached is npos in both
    // cases.
    bool searched = false;
};
} // namespace

std::vector<StepRef> scanStepRefs (std::string_view s)
{
    std::vector<StepRef> refs;
    // Two separate finders, because each one needs its own queries to move forward only.
    NextOf dotOrClose (s, ".}");
    NextOf close (s, "}");

    std::size_t i = 0;
    while (true)
    {
        i = s.find (stepPrefix, i);
        if (i == std::string_view::npos)
            break;

        const std::size_t idStart = i + stepPrefix.size();
        const std::size_t idEnd = dotOrClose.at (idStart);
        // The id ends at the first dot or brace, so it can contain neither, and it must not be
        // empty.
        if (idEnd == std::string_view::npos || idEnd == idStart || s.substr (idEnd, outputsWord.size()) != outputsWord)
        {
            // Moves on by one byte instead of skipping the whole attempt, so a proper reference
            // that begins inside a broken one is still found.
            ++i;
            continue;
        }
        const std::size_t nameStart = idEnd + outputsWord.size();
        const std::size_t nameEnd = close.at (nameStart);
        // The name runs to the first closing brace and may contain dots. The bounds test must come
        // before the look at the second brace, which may lie past the end of the text.
        if (nameEnd == std::string_view::npos || nameEnd == nameStart || nameEnd + 1 >= s.size() || s[nameEnd + 1] != '}')
        {
            ++i;
            continue;
        }
        // The second offset is one past the closing braces: "${{steps.a.outputs.x}}" alone gives 0
        // and 22, with "a" and "x".
        refs.push_back ({ i, nameEnd + 2, std::string (s.substr (idStart, idEnd - idStart)),
                          std::string (s.substr (nameStart, nameEnd - nameStart)) });
        i = nameEnd + 2;
    }
    return refs;
}

std::vector<InputRef> scanInputRefs (std::string_view s)
{
    std::vector<InputRef> refs;
    NextOf close (s, "}");

    std::size_t i = 0;
    while (true)
    {
        i = s.find (inputPrefix, i);
        if (i == std::string_view::npos)
            break;

        const std::size_t nameStart = i + inputPrefix.size();
        const std::size_t nameEnd = close.at (nameStart);
        // Same closing rule as for steps, but with no inner separator, so everything up to the
        // first brace is the name, dots included.
        if (nameEnd == std::string_view::npos || nameEnd == nameStart || nameEnd + 1 >= s.size() || s[nameEnd + 1] != '}')
        {
            ++i;
            continue;
        }
        refs.push_back ({ i, nameEnd + 2, std::string (s.substr (nameStart, nameEnd - nameStart)) });
        i = nameEnd + 2;
    }
    return refs;
}

} // namespace pelvane::tmpl
