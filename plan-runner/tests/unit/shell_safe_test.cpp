/*
 * Runs shell commands with substituted values and checks that the values stay plain data wherever
 * they land. A template with "@" marks is cut into code and value pieces; these are joined into
 * plain text and run as the reference, run through the quoting path, or built into a script whose
 * text is compared. The fixture tests work in a temporary directory, where a file named p means
 * that a value was executed. The last test changes PATH for the whole process and puts it back at
 * its end.
 */
#include "runner/shell_safe.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace runner = pelvane::runner;
using pelvane::tmpl::Pieces;

namespace
{

// A command template: code texts with "@" marking where the value goes.
Pieces withValue (const std::string& command, const std::string& value)
{
    // The flag in a piece is true for a value and false for code: "echo x@y" with the value v
    // gives "echo x" (false), "v" (true), "y" (false).
    Pieces pieces;
    size_t start = 0;
    // The search covers the command text and not the value, so an "@" inside a value is not taken
    // for another mark.
    for (size_t at = command.find ('@'); at != std::string::npos; at = command.find ('@', start))
    {
        if (at > start)
            pieces.push_back ({ command.substr (start, at - start), false });
        // Pushed without a length check, so an empty value would still give a piece, and two marks
        // give two value pieces.
        pieces.push_back ({ value, true });
        start = at + 1;
    }
    if (start < command.size())
        pieces.push_back ({ command.substr (start), false });
    return pieces;
}

class ShellSafe : public pelvane::test::TempDirTest
{
protected:

    // Looks in the test's directory, which is also the working directory the fixture tests pass to
    // the shell, so "touch p" would land here.
    bool exists (const std::string& name) const
    {
        struct stat st {};
        return ::stat ((dir + "/" + name).c_str(), &st) == 0;
    }

};

// One template per shell context a reference can sit in.
const char* const kContexts[] = {
    "echo @",
    "echo x@y",
    "echo \"@\"",
    "echo \"a @ b\"",
    "echo '@'",
    "echo 'a'@'b'",
    "echo $(echo @)",
    "echo \"$(echo \"@\")\"",
    "echo `echo @`",
    "echo ${PELVANE_UNSET_X:-@}",
    "echo \"${PELVANE_UNSET_X:-@}\"",
    "echo \"${PELVANE_UNSET_X:-'@'}\"",
    "printf '%s\\n' @ @",
    "echo hi # @",
    "cat <<EOF\n@\nEOF\n",
    "cat <<EOF\nline '@' \"@\"\nEOF\necho after",
    "cat <<'EOF'\n@\nEOF\necho after",
    "cat <<\"EOF\"\n@\nEOF\n",
    "cat <<\\EOF\n@\nEOF\n",
    "cat <<E\"OF\"\n@\nEOF\n",
    "cat <<-EOF\n\t@\n\tEOF\necho after",
    "cat <<A <<'B'\n@\nA\n@\nB\necho after",
    "echo \\@",
    "echo \"\\@\"",
    "echo \"$(echo '@')\"",
    "echo $((1 + @))",
    "cat <<EOF\n$(echo @)\nEOF\n",
    "echo a; cat <<EOF; echo '@'\n@\nEOF\necho \"@\"",
};

} // namespace

// The joined plain text serves as the reference, so no expected output is written down. An
// unquoted "echo @" with "two  words" prints a single space in both runs, because the generated
// reference is left unquoted there and is split into words just like plain text.
TEST_F (ShellSafe, BenignValuesPrintWhatThePlainTextPrints)
{
    const char* const values[] = { "hello", "two  words", "a*b", "x-y_z.1", "%s" };
    for (const char* context : kContexts)
        for (const char* value : values)
        {
            Pieces pieces = withValue (context, value);
            auto plain = runner::Run (pelvane::tmpl::joinPieces (pieces), dir);
            auto safe = runner::runPieces (pieces, dir);
            EXPECT_EQ (safe.Stdout, plain.Stdout) << context << " with " << value;
            EXPECT_EQ (safe.Stderr, plain.Stderr) << context << " with " << value;
            EXPECT_EQ (safe.ExitCode, plain.ExitCode) << context << " with " << value;
        }
}

// These values try to close a quote, a here-document or a comment and then create p. Output and
// exit code are ignored; the file alone decides.
TEST_F (ShellSafe, HostileValuesNeverRunAsCode)
{
    const char* const values[] = {
        "$(touch p)", "`touch p`", "'; touch p; '", "\"; touch p; \"", "x\ntouch p\n",
        ";touch p", "| touch p", "&& touch p", "\\\"; touch p; #", "EOF\ntouch p",
        "x\nEOF\ntouch p\nEOF", "\nB\ntouch p\n", "\ttouch p", "$'\\x41'; touch p",
        "${x:-$(touch p)}", "')\"; touch p; echo \"('",
    };
    for (const char* context : kContexts)
        for (const char* value : values)
        {
            runner::runPieces (withValue (context, value), dir);
            // Stops at the first hit, because p would stay in the directory and make the following
            // combinations fail too.
            ASSERT_FALSE (exists ("p")) << context << " with " << value;
        }
}

// The expected output is spelled out because many of these values would run or be reinterpreted if
// pasted in as plain text.
TEST_F (ShellSafe, ValuesReachTheOutputUnchangedWhereQuoted)
{
    struct Case { const char* command; const char* value; const char* output; };
    // With "<<-" the shell strips leading tabs from the body, so the value line "\tEOF" prints as
    // "EOF". In the "$$@" case the shell puts its process id before the value, and tr removes
    // those digits.
    const Case cases[] = {
        { "printf %s \"@\"", "$(touch p) `x` \"q\" 'a'\n", "$(touch p) `x` \"q\" 'a'\n" },
        { "printf %s 'a@b'", "'; touch p; '", "a'; touch p; 'b" },
        { "printf %s \"${PELVANE_UNSET_X:-@}\"", "}'\"", "}'\"" },
        { "cat <<EOF\n@\nEOF\n", "$HOME `x` \\", "$HOME `x` \\\n" },
        // A value line equal to the delimiter does not end a quoted body.
        { "cat <<'EOF'\n@\nEOF\necho after", "x\nEOF\ntouch p", "x\nEOF\ntouch p\nafter\n" },
        { "cat <<-'EOF'\n@\n\tEOF\n", "\tEOF\n\tPELVANE_EOF", "EOF\nPELVANE_EOF\n" },
        // The backslash escapes the value's first byte only.
        { "echo \\@", "$(touch p)", "$(touch p)\n" },
        { "echo \"\\@\"", "$HOME", "$HOME\n" },
        { "printf %s \"\\@\"", "abc", "\\abc" },
        // A bare dollar before a value stays a dollar.
        { "echo $@", "HOME", "$HOME\n" },
        { "echo $$@ | tr -d 0-9", "x", "x\n" },
        { "echo a # @\necho b", "\necho c", "a\nb\n" },
    };
    for (const auto& c : cases)
    {
        auto r = runner::runPieces (withValue (c.command, c.value), dir);
        EXPECT_EQ (r.Stdout, c.output) << c.command;
        EXPECT_EQ (r.ExitCode, 0) << c.command << ": " << r.Stderr;
        EXPECT_FALSE (exists ("p")) << c.command;
    }
}

// Compares the generated text without running a shell, so both settings of dollarQuotes can be
// tested whichever shell is installed.
TEST (ShellSafeScript, ReferencesAreQuotedForTheirContext)
{
    struct Case { const char* command; bool dollarQuotes; const char* script; };
    // Inside single quotes nothing expands, so the quote is closed, a double-quoted reference
    // added and the quote opened again. After a backslash the first byte moves into the script:
    // "val" becomes \v plus a reference. A quoted here-document body expands nothing either, so
    // the value itself is written there.
    const Case cases[] = {
        { "echo @ \"@\"", false, "echo ${PELVANE_REF_0} \"${PELVANE_REF_1}\"" },
        { "echo '@'", false, "echo ''\"${PELVANE_REF_0}\"''" },
        { "echo $'a@b'", true, "echo $'a'\"${PELVANE_REF_0}\"$'b'" },
        // dash has no $'...': the dollar is literal and the quote a plain one.
        { "echo $'a@b'", false, "echo $'a'\"${PELVANE_REF_0}\"'b'" },
        { "echo \"it's @\"", false, "echo \"it's ${PELVANE_REF_0}\"" },
        { "echo $@", false, "echo \\$${PELVANE_REF_0}" },
        { "echo \\@", false, "echo \\v${PELVANE_REF_0}" },
        { "echo a#@ # @", false, "echo a#${PELVANE_REF_0} # ${PELVANE_REF_1}" },
        { "cat <<'E'\n@\nE\n", false, "cat <<'E'\nval\nE\n" },
    };
    for (const auto& c : cases)
    {
        auto safe = runner::buildSafeScript (withValue (c.command, "val"), c.dollarQuotes);
        EXPECT_EQ (safe.error, "") << c.command;
        EXPECT_EQ (safe.script, c.script) << c.command;
    }

    // Two marks with the same value still get two variables, numbered in the order of the marks.
    auto refs = runner::buildSafeScript (withValue ("echo @ @", "v"), false);
    ASSERT_EQ (refs.env.size(), 2u);
    EXPECT_EQ (refs.env[0], (std::pair<std::string, std::string> ("PELVANE_REF_0", "v")));
    EXPECT_EQ (refs.env[1].first, "PELVANE_REF_1");
}

// The value has a line equal to the template's delimiter and another equal to PELVANE_EOF, so
// either name would end the body early. The script uses PELVANE_EOF_1, both after "<<" and on the
// closing line.
TEST (ShellSafeScript, ClashingQuotedDelimiterIsRenamedInScriptOnly)
{
    auto safe = runner::buildSafeScript (withValue ("cat <<'EOF'\n@\nEOF\n", "EOF\nPELVANE_EOF"), false);
    EXPECT_EQ (safe.script, "cat <<'PELVANE_EOF_1'\nEOF\nPELVANE_EOF\nPELVANE_EOF_1\n");
}

// The shell takes a delimiter literally and expands nothing in it, so a reference there could not
// stand for its value.
TEST (ShellSafeScript, ValueInsideAHereDocDelimiterIsRefused)
{
    for (const char* command : { "cat <<@\nx\n", "cat <<'E@'\nx\n", "cat <<E\\@\nx\n" })
        EXPECT_EQ (runner::buildSafeScript (withValue (command, "EOF"), false).error,
                   "here-document delimiter cannot contain a substituted value") << command;

    // runPieces reports the same error as an ordinary result, with exit code 1 and the message on
    // Stderr behind the prefix "pelvane: ".
    auto r = runner::runPieces (withValue ("cat <<@\nx\nEOF\n", "EOF"), "");
    EXPECT_EQ (r.ExitCode, 1);
    EXPECT_EQ (r.Stdout, "");
    EXPECT_EQ (r.Stderr, "pelvane: here-document delimiter cannot contain a substituted value\n");
}

TEST (ShellSafeScript, DollarSingleQuoteProbeMatchesTheShell)
{
    // The shell on PATH decides; dash prints "$A"-like text, bash prints "A".
    bool expected = runner::Run ("printf %s $'\\x41'", "").Stdout == "A";
    EXPECT_EQ (runner::shellSupportsDollarSingleQuotes(), expected);

    // Either way, a value inside $'...' prints what the plain text prints.
    Pieces pieces = withValue ("printf '%s\\n' $'a@b'", "v w");
    EXPECT_EQ (runner::runPieces (pieces, "").Stdout,
               runner::Run (pelvane::tmpl::joinPieces (pieces), "").Stdout);
}

TEST_F (ShellSafe, DollarSingleQuotesUnderAShellThatHasThem)
{
    if (::access ("/bin/bash", X_OK) != 0)
        GTEST_SKIP() << "no bash";
    // A link named sh that points to bash, in a directory that becomes the whole PATH, makes Run
    // pick bash as its shell.
    ASSERT_EQ (::mkdir ((dir + "/bin").c_str(), 0755), 0);
    ASSERT_EQ (::symlink ("/bin/bash", (dir + "/bin/sh").c_str()), 0);
    const char* oldPath = std::getenv ("PATH");
    // Copied before PATH is changed, since setenv may invalidate the pointer that getenv returned.
    std::string saved = oldPath != nullptr ? oldPath : "";
    ::setenv ("PATH", (dir + "/bin").c_str(), 1);

    // The second command puts three quoting styles side by side without spaces, so a quote closed
    // wrongly in one would spill into the next.
    const char* const commands[] = { "printf '%s|' $'a\\t@b'", "printf '%s|' $'@'\"@\"'@'" };
    for (const char* command : commands)
    {
        Pieces benign = withValue (command, "v w");
        // The flag is passed by hand, so the result does not depend on what the probe reports. The
        // script holds references instead of the values, so safe.env has to go to Run with it.
        auto safe = runner::buildSafeScript (benign, true);
        EXPECT_EQ (runner::Run (safe.script, dir, safe.env).Stdout,
                   runner::Run (pelvane::tmpl::joinPieces (benign), dir).Stdout) << command;

        auto hostile = runner::buildSafeScript (withValue (command, "'; touch p; '"), true);
        runner::Run (hostile.script, dir, hostile.env);
        EXPECT_FALSE (exists ("p")) << command;
    }
    ::setenv ("PATH", saved.c_str(), 1);
}
