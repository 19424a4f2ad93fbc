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
    // Both members grow together, so isValue has one flag per byte of text; pieces() indexes them
    // by the same position.
    std::string text;
    std::vector<bool> isValue;

    void append (std::string_view s, bool value)
    {
        text.append (s);
        isValue.insert (isValue.end(), s.size(), value);
    }

    // Copies the flags with the bytes, so what pass 1 inserted is still marked as a value after
    // pass 2.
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
            // A piece ends only where the flag flips, so adjacent values merge: written "a", then
            // values "x" and "y", give "a" and "xy". Empty text gives no pieces.
            if (out.empty() || out.back().isValue != isValue[i])
                out.push_back ({ std::string(), isValue[i] });
            out.back().text += text[i];
        }
        return out;
    }
};
} // namespace

Result<Pieces> resolveParts (std::string_view s, const Context& ctx)
{
    // Pass 1: step outputs, on the text as written.
    MarkedText first;
    std::string pending;
    std::size_t at = 0;
    for (const auto& ref : scanStepRefs (s))
    {
        first.append (s.substr (at, ref.Begin - at), false);
        at = ref.End;

        const auto step = ctx.StepOutputs.find (ref.StepID);
        if (step == ctx.StepOutputs.end())
        {
            pending = "unresolved step reference " + support::quote (ref.StepID);
            first.append (s.substr (ref.Begin, ref.End - ref.Begin), false);
            continue;
        }
        const auto value = step->second.find (ref.OutputName);
        if (value == step->second.end())
        {
            pending = "unresolved output " + support::quote (ref.OutputName) + " on step " + support::quote (ref.StepID);
            first.append (s.substr (ref.Begin, ref.End - ref.Begin), false);
            continue;
        }
        first.append (value->second, true);
    }
    first.append (s.substr (at), false);
    if (! pending.empty())
        return Result<Pieces>::failure (pending);

    // Pass 2: inputs, on the result of pass 1.
    MarkedText second;
    at = 0;
    for (const auto& ref : scanInputRefs (first.text))
    {
        second.appendMarked (first, at, ref.Begin);
        at = ref.End;

        const auto value = ctx.Inputs.find (ref.Name);
        if (value == ctx.Inputs.end())
        {
            pending = "unresolved input " + support::quote (ref.Name);
            second.appendMarked (first, ref.Begin, ref.End);
            continue;
        }
        second.append (value->second, true);
    }
    second.appendMarked (first, at, first.text.size());
    if (! pending.empty())
        return Result<Pieces>::failure (pending);

    return Result<Pieces>::success (second.pieces());
}

Result<std::string> Resolve (std::string_view s, const Context& ctx)
{
    auto parts = resolveParts (s, ctx);
    if (! parts.ok())
        return Result<std::string>::failure (parts.error());
    return Result<std::string>::success (joinPieces (parts.value()));
}

} // namespace pelvane::tmpl
