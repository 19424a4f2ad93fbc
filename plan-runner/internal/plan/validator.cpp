#include "plan/plan.h"

#include "support/quote.h"
#include "template/refscan.h"

#include <set>

namespace pelvane::plan
{

namespace
{
using support::quote;

// Matched exactly, including case.
const std::set<std::string> knownActions = { "file.write", "file.append", "json.get", "json.set", "env.get", "http" };

const char* const kindHint = "A step must have exactly one of: run, action, or http";

// The texts of a step that may hold references, in search order.
std::vector<std::string_view> searchedTexts (const Step& step)
{
    // The views point into the step's own strings, so the step must outlive the list and stay
    // unchanged while it is used. Params and Headers are sorted maps, which makes the order, and
    // so the first error reported, independent of the order in the YAML.
    std::vector<std::string_view> texts;
    texts.push_back (step.Run);
    for (const auto& [name, value] : step.Params)
        texts.push_back (value);
    if (step.HTTP)
    {
        texts.push_back (step.HTTP->URL);
        texts.push_back (step.HTTP->Body);
        for (const auto& [name, value] : step.HTTP->Headers)
            texts.push_back (value);
    }
    return texts;
}

// Ids that cannot name the step's output files in the run directory.
bool unusableAsFileName (const std::string& id)
{
    return id == "." || id == ".." || id.find ('/') != std::string::npos || id.find ('\0') != std::string::npos;
}

errors::RunError invalid (std::string message, std::string hint = {})
{
    return errors::makeRunError (errors::VALIDATION_ERROR, std::move (message), std::move (hint));
}
} // namespace

// Repeated references are kept, one entry for each occurrence.
std::vector<TemplateRef> collectTemplateRefs (const Step& step)
{
    std::vector<TemplateRef> refs;
    for (auto text : searchedTexts (step))
        for (auto& r : tmpl::scanStepRefs (text))
            refs.push_back ({ std::move (r.StepID), std::move (r.OutputName) });
    return refs;
}

std::vector<std::string> collectInputRefs (const Step& step)
{
    std::vector<std::string> names;
    for (auto text : searchedTexts (step))
        for (auto& r : tmpl::scanInputRefs (text))
            names.push_back (std::move (r.Name));
    return names;
}

std::optional<errors::RunError> Validate (const Plan& p, const std::optional<TextMap>& providedInputs)
{
    if (providedInputs)
    {
        for (const auto& [name, input] : p.Inputs)
            if (input.Required && ! providedInputs->count (name) && input.Default.empty())
                return invalid ("missing required input " + quote (name), "Provide --input " + name + "=<value>");
    }

    std::map<std::string, std::size_t> seenIDs;
    std::map<std::string, std::set<std::string>> declaredOutputs;

    for (std::size_t index = 0; index < p.Steps.size(); ++index)
    {
        const Step& step = p.Steps[index];
        if (step.ID.empty())
            return invalid ("step at index " + std::to_string (index) + " has no id");
        if (unusableAsFileName (step.ID))
            return invalid ("step " + quote (step.ID) + ": id cannot be used as a file name",
                            "Step ids must not be \".\" or \"..\", nor contain \"/\" or NUL");
        if (seenIDs.count (step.ID))
            return invalid ("duplicate step id " + quote (step.ID));
        seenIDs[step.ID] = index;

        const int kinds = (step.Run.empty() ? 0 : 1) + (step.Action.empty() ? 0 : 1) + (step.HTTP ? 1 : 0);
        if (kinds == 0)
            return invalid ("step " + quote (step.ID) + " has none of run/action/http", kindHint);
        if (kinds > 1)
            return invalid ("step " + quote (step.ID) + " has multiple of run/action/http", kindHint);

        if (step.HTTP && step.HTTP->URL.empty())
            return invalid ("step " + quote (step.ID) + ": http requires a url");

        if (! step.Action.empty() && ! knownActions.count (step.Action))
            return errors::makeRunError (errors::TOOL_NOT_FOUND, "step " + quote (step.ID) + ": unknown action " + quote (step.Action),
                                "Known actions: file.write, file.append, json.get, json.set, env.get");

        for (const auto& ref : collectTemplateRefs (step))
        {
            if (! seenIDs.count (ref.StepID))
                return invalid ("step " + quote (step.ID) + " references unknown step " + quote (ref.StepID));
            if (ref.StepID == step.ID)
                return invalid ("step " + quote (step.ID) + " has forward reference to step " + quote (ref.StepID));
            const auto outputs = declaredOutputs.find (ref.StepID);
            if (outputs == declaredOutputs.end())
                return invalid ("step " + quote (step.ID) + " references step " + quote (ref.StepID) + " which has no outputs");
            if (! outputs->second.count (ref.OutputName))
                return invalid ("step " + quote (step.ID) + " references non-existent output " + quote (ref.OutputName)
                                + " on step " + quote (ref.StepID));
        }

        for (const auto& name : collectInputRefs (step))
            if (! p.Inputs.count (name))
                return invalid ("step " + quote (step.ID) + " references unknown input " + quote (name));

        if (! step.Outputs.empty())
        {
            auto& names = declaredOutputs[step.ID];
            for (const auto& [name, source] : step.Outputs)
                names.insert (name);
        }
    }
    return std::nullopt;
}

} // namespace pelvane::plan
