#include "template/resolve.h"

#include "support/quote.h"
#include "template/refscan.h"

#include <vector>

namespace pelvane::tmpl
{

namespace
{
// A text with one flag per byte: true where a substitution inserted it.
struct MarkedText
{
    std::string text;
    std::vector<bool> isValue;

    void append (std::string_view s, bool value)
    {
        text.append (s);
        isValue.insert (isValue.end(), s.size(), value);
    }

    void appendMarked (const MarkedText& from, std::size_t begin, std::size_t end)
    {
        text.append (from.text, begin, end - begin);
        isValue.insert (isValue.end(), from.isValue.begin() + static_cast<long> (begin), from.isValue.begin() + static_cast<long> (end));
    }

    Pieces pieces() const
    {
        Pieces out;
        for (std::size_t i = 0; i < text.size(); ++i)
        {
            if (out.empty() || out.back().isValue != isValue[i])
                out.push_back ({ std::string(), isValue[i] });
            out.back().text += text[i];
        }
        return out;
    }
};
} // namespace

Result<Pieces> ResolveParts (std::string_view s, const Context& ctx)
{
    // Pass 1: step outputs, on the text as written.
    MarkedText first;
    std::string pending;
    std::size_t at = 0;
    for (const auto& ref : scanStepRefs (s))
    {
        first.append (s.substr (at, ref.begin - at), false);
        at = ref.end;

        const auto step = ctx.StepOutputs.find (ref.stepID);
        if (step == ctx.StepOutputs.end())
        {
            pending = "unresolved step reference " + support::quote (ref.stepID);
            first.append (s.substr (ref.begin, ref.end - ref.begin), false);
            continue;
        }
        const auto value = step->second.find (ref.outputName);
        if (value == step->second.end())
        {
            pending = "unresolved output " + support::quote (ref.outputName) + " on step " + support::quote (ref.stepID);
            first.append (s.substr (ref.begin, ref.end - ref.begin), false);
            continue;
        }
        first.append (value->second, true);
    }
    first.append (s.substr (at), false);
    if (! pending.empty())
        return Result<Pieces>::Err (pending);

    // Pass 2: inputs, on the result of pass 1.
    MarkedText second;
    at = 0;
    for (const auto& ref : scanInputRefs (first.text))
    {
        second.appendMarked (first, at, ref.begin);
        at = ref.end;

        const auto value = ctx.Inputs.find (ref.name);
        if (value == ctx.Inputs.end())
        {
            pending = "unresolved input " + support::quote (ref.name);
            second.appendMarked (first, ref.begin, ref.end);
            continue;
        }
        second.append (value->second, true);
    }
    second.appendMarked (first, at, first.text.size());
    if (! pending.empty())
        return Result<Pieces>::Err (pending);

    return Result<Pieces>::Ok (second.pieces());
}

Result<std::string> Resolve (std::string_view s, const Context& ctx)
{
    auto parts = ResolveParts (s, ctx);
    if (! parts.ok())
        return Result<std::string>::Err (parts.error());
    return Result<std::string>::Ok (joinPieces (parts.value()));
}

} // namespace pelvane::tmpl
