#pragma once

#include "runner/shell.h"
#include "template/pieces.h"

#include <string>

namespace pelvane::runner
{

// The script actually given to `sh -c` for a resolved command, with every
// substituted value moved out of the code into PELVANE_REF_<k> variables.
struct SafeScript
{
    std::string script;
    EnvList env;
    std::string error;   // non-empty: the command cannot be made safe and must not run
};

// Rewrites the command so that no value byte is read as shell code. Each run
// of value bytes becomes a reference to its variable, quoted to fit the shell
// context it sits in, so the shell expands it exactly as it would have read
// the plain text, without parsing it. Two exceptions keep value bytes in the
// script, neither of which the shell parses as code: the single byte right
// after an escaping backslash, and the body of a quoted here-document (where
// a value line equal to the delimiter makes the delimiter be renamed).
// dollarSingleQuotes tells whether the shell knows $'...' quoting.
SafeScript buildSafeScript (const tmpl::Pieces& command, bool dollarSingleQuotes);

// Whether the `sh` on PATH understands $'...'; probed once per process, by
// whichever thread asks first. Any thread.
bool shellSupportsDollarSingleQuotes();

} // namespace pelvane::runner
