#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelvane::tmpl
{

// A reference found in a text: the byte span [begin, end) and its names.
struct StepRef
{
    std::size_t Begin = 0, End = 0;
    std::string StepID;
    std::string OutputName;
};

struct InputRef
{
    std::size_t Begin = 0, End = 0;
    std::string Name;
};

// The scanners work on their arguments alone: any thread.

// ${{steps.<id>.outputs.<name>}}: the id has no '.' or '}', the name no '}'.
// Matches are found left to right without overlap; a failed candidate is
// retried at the next byte. Linear in the text length.
std::vector<StepRef> scanStepRefs (std::string_view s);

// ${{inputs.<name>}}: the name has no '}'.
std::vector<InputRef> scanInputRefs (std::string_view s);

} // namespace pelvane::tmpl
