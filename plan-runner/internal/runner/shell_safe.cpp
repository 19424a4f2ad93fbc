#include "runner/shell_safe.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

// How values are kept out of the code.
//
// A small lexer follows the shell's quoting through the author's code bytes
// (values are opaque to it and never change its state) and replaces each
// value run with a reference to the variable PELVANE_REF_<k>, quoted for the
// context: ${PELVANE_REF_k} where expansions happen, '"${PELVANE_REF_k}"'
// inside single quotes, '"${PELVANE_REF_k}"$' inside $'...'. The shell then
// expands the variable exactly as it would have read the plain text, but
// never parses its bytes.
//
// Known limits, which only affect how a value is quoted, never whether it is
// run: arithmetic $((...)) still evaluates the value as an expression (a
// bash `sh` evaluates array subscripts there), a value right after `$name`
// no longer extends the name, and the child sees the PELVANE_REF_* variables.

namespace pelvane::runner
{

namespace
{

// One unit of the command: a code byte, or a whole value run.
struct Unit
{
    char byte = 0;
    int run = -1;             // index of the value run, -1 for code
    std::string value;
};

enum class Ctx
{
    Top,            // unquoted command text
    CmdSubst,       // $( ... )
    Backquote,      // ` ... `
    Arith,          // $(( ... ))
    BraceUnquoted,  // ${ ... } outside double quotes
    BraceQuoted,    // ${ ... } inside double quotes
    DQuote,         // " ... "
    SQuote,         // ' ... '
    DollarSQuote,   // $' ... '
    Comment,        // # ... up to the newline
    HereBody,       // body of an unquoted here-document
};

struct Frame
{
    Ctx ctx;
    int parens = 0;
};

struct HereDoc
{
    std::string delimiter;
    bool quoted = false;
    bool stripTabs = false;
    size_t wordSegment = 0;   // output segment holding the operator's word
};

bool isBlank (char c) { return c == ' ' || c == '\t'; }

bool isMeta (char c)
{
    return isBlank (c) || c == '\n' || c == ';' || c == '&' || c == '|'
        || c == '<' || c == '>' || c == '(' || c == ')';
}

std::string stripLeadingTabs (const std::string& line)
{
    size_t n = 0;
    while (n < line.size() && line[n] == '\t')
        ++n;
    return line.substr (n);
}

std::string refName (int run) { return "PELVANE_REF_" + std::to_string (run); }

class Lexer
{
public:
    Lexer (const tmpl::Pieces& pieces, bool dollarSingleQuotes)
        : dollarQuotes (dollarSingleQuotes)
    {
        for (const auto& piece : pieces)
        {
            if (! piece.isValue)
            {
                for (char c : piece.text)
                    units.push_back ({ c, -1, {} });
                continue;
            }
            if (piece.text.empty())
                continue;   // contributes no bytes at all
            if (! units.empty() && units.back().run >= 0)
            {
                units.back().value += piece.text;   // adjacent value bytes form one run
                continue;
            }
            units.push_back ({ 0, runCount++, piece.text });
        }
        segments.emplace_back();
        frames.push_back ({ Ctx::Top });
    }

    SafeScript build()
    {
        SafeScript result;
        while (i < units.size() && error.empty())
            step();
        if (! error.empty())
        {
            result.error = error;
            return result;
        }
        for (const auto& s : segments)
            result.script += s;
        result.env = std::move (env);
        return result;
    }

private:
    std::vector<Unit> units;
    size_t i = 0;
    int runCount = 0;
    bool dollarQuotes;

    std::vector<std::string> segments;
    EnvList env;
    std::vector<Frame> frames;
    bool wordStart = true;

    std::vector<HereDoc> pending;   // operators seen, bodies not yet read
    std::vector<HereDoc> queue;     // bodies being read, in order
    HereDoc activeHere;             // the unquoted body being lexed
    bool inHereBody = false;

    std::string error;

    Ctx ctx() const { return frames.back().ctx; }
    void push (Ctx c) { frames.push_back ({ c }); }
    void pop() { if (frames.size() > 1) frames.pop_back(); }
    void out (char c) { segments.back() += c; }
    void out (const std::string& s) { segments.back() += s; }

    bool isCode (size_t k) const { return k < units.size() && units[k].run < 0; }
    bool isCode (size_t k, char c) const { return isCode (k) && units[k].byte == c; }
    bool isRun (size_t k) const { return k < units.size() && units[k].run >= 0; }

    bool unquotedLike() const
    {
        Ctx c = ctx();
        return c == Ctx::Top || c == Ctx::CmdSubst || c == Ctx::Backquote
            || c == Ctx::Arith || c == Ctx::BraceUnquoted;
    }

    bool commandLevel() const
    {
        Ctx c = ctx();
        return c == Ctx::Top || c == Ctx::CmdSubst || c == Ctx::Backquote;
    }

    // Inside double quotes, a ${...} in them, or an unquoted here-doc body.
    bool doubleQuotedLike() const
    {
        Ctx c = ctx();
        return c == Ctx::DQuote || c == Ctx::BraceQuoted || c == Ctx::HereBody;
    }

    // The reference to a value run (or its tail), quoted for the context.
    void emitReference (int run, std::string value)
    {
        std::string name = refName (run);
        env.emplace_back (name, std::move (value));
        switch (ctx())
        {
            case Ctx::SQuote:       out ("'\"${" + name + "}\"'"); break;
            case Ctx::DollarSQuote: out ("'\"${" + name + "}\"$'"); break;
            default:                out ("${" + name + "}"); break;
        }
        wordStart = false;
    }

    void step()
    {
        if (isRun (i))
        {
            emitReference (units[i].run, units[i].value);
            ++i;
            return;
        }

        char c = units[i].byte;
        switch (ctx())
        {
            case Ctx::Comment:
                if (c == '\n')
                {
                    pop();   // the newline itself belongs to the enclosing text
                    return;
                }
                out (c);
                ++i;
                return;

            case Ctx::SQuote:
                out (c);
                ++i;
                if (c == '\'')
                    pop();
                return;

            case Ctx::DollarSQuote:
                if (c == '\\')
                    return backslash ([] (char) { return true; });
                out (c);
                ++i;
                if (c == '\'')
                    pop();
                return;

            case Ctx::DQuote:
            case Ctx::BraceQuoted:
            case Ctx::HereBody:
                return quotedByte (c);

            default:
                return unquotedByte (c);
        }
    }

    // A backslash that escapes the next byte when `escapes` says so. Before a
    // value run, it would have escaped the value's first byte: that one byte
    // goes into the script (a backslashed byte is literal, or a line
    // continuation) and the rest of the value becomes the reference.
    // Where the backslash would have stayed literal, it is doubled.
    template <class Escapes>
    void backslash (Escapes escapes)
    {
        out ('\\');
        ++i;
        wordStart = false;
        if (isCode (i))
        {
            char next = units[i].byte;
            if (escapes (next))
            {
                out (next);
                ++i;
            }
            return;
        }
        if (isRun (i) && ! escapes (units[i].value[0]))
        {
            // The backslash stays literal; doubled, it cannot escape the
            // `$` of the reference that follows.
            out ('\\');
            return;
        }
        if (isRun (i))
        {
            out (units[i].value[0]);
            std::string rest = units[i].value.substr (1);
            int run = units[i].run;
            ++i;
            if (! rest.empty())
                emitReference (run, std::move (rest));
        }
    }

    // `$` where expansions happen.
    void dollar()
    {
        wordStart = false;
        if (isRun (i + 1))
        {
            // A bare `$` would have turned the value into a parameter name.
            out ("\\$");
            ++i;
            return;
        }
        if (! isCode (i + 1))
        {
            out ('$');
            ++i;
            return;
        }
        char next = units[i + 1].byte;
        if (next == '(')
        {
            if (isCode (i + 2, '('))
            {
                out ("$((");
                i += 3;
                push (Ctx::Arith);
            }
            else
            {
                out ("$(");
                i += 2;
                push (Ctx::CmdSubst);
                wordStart = true;
            }
            return;
        }
        if (next == '{')
        {
            out ("${");
            i += 2;
            push (doubleQuotedLike() ? Ctx::BraceQuoted : Ctx::BraceUnquoted);
            return;
        }
        if (next == '\'' && dollarQuotes && unquotedLike())
        {
            out ("$'");
            i += 2;
            push (Ctx::DollarSQuote);
            return;
        }
        if (std::strchr ("$?#!-@*0123456789", next) != nullptr)
        {
            // A complete special parameter: what follows is not part of it.
            out ('$');
            out (next);
            i += 2;
            return;
        }
        out ('$');
        ++i;
    }

    void quotedByte (char c)
    {
        Ctx here = ctx();
        if (c == '\\')
        {
            bool inHere = here == Ctx::HereBody;
            return backslash ([inHere] (char n) {
                return n == '$' || n == '`' || n == '\\' || n == '\n' || (! inHere && n == '"');
            });
        }
        if (c == '$')
            return dollar();
        if (c == '`')
        {
            out (c);
            ++i;
            push (Ctx::Backquote);
            wordStart = true;
            return;
        }
        out (c);
        ++i;
        if (c == '"' && here == Ctx::DQuote)
            pop();
        else if (c == '"' && here == Ctx::BraceQuoted)
            push (Ctx::DQuote);
        else if (c == '}' && here == Ctx::BraceQuoted)
            pop();
        else if (c == '\n' && inHereBody)
            checkHereTerminator();
    }

    void unquotedByte (char c)
    {
        Ctx here = ctx();
        switch (c)
        {
            case '\\':
                return backslash ([] (char) { return true; });
            case '$':
                return dollar();
            case '\'':
                out (c);
                ++i;
                push (Ctx::SQuote);
                wordStart = false;
                return;
            case '"':
                out (c);
                ++i;
                push (Ctx::DQuote);
                wordStart = false;
                return;
            case '`':
                out (c);
                ++i;
                if (here == Ctx::Backquote)
                {
                    pop();
                    wordStart = false;
                }
                else
                {
                    push (Ctx::Backquote);
                    wordStart = true;
                }
                return;
            default:
                break;
        }

        if (c == '#' && wordStart && commandLevel())
        {
            out (c);
            ++i;
            push (Ctx::Comment);
            return;
        }
        if (c == '<' && commandLevel() && isCode (i + 1, '<'))
        {
            if (isCode (i + 2, '<'))
            {
                out ("<<<");   // a here-string, not a here-document
                i += 3;
                wordStart = true;
                return;
            }
            return hereOperator();
        }

        out (c);
        ++i;

        if (here == Ctx::CmdSubst || here == Ctx::Arith)
        {
            Frame& f = frames.back();
            if (c == '(')
                ++f.parens;
            else if (c == ')' && f.parens > 0)
                --f.parens;
            else if (c == ')' && here == Ctx::CmdSubst)
                pop();
            else if (c == ')' && isCode (i, ')'))
            {
                out (')');
                ++i;
                pop();
            }
        }
        else if (c == '}' && here == Ctx::BraceUnquoted)
        {
            pop();
        }

        wordStart = isMeta (c);
        if (c == '\n')
        {
            if (inHereBody)
                checkHereTerminator();
            else if (! pending.empty())
                startHereBodies();
        }
    }

    // `<<` or `<<-` and its delimiter word. The word goes into a segment of
    // its own, so that the delimiter guard can rename it later.
    void hereOperator()
    {
        out ("<<");
        i += 2;
        HereDoc doc;
        if (isCode (i, '-'))
        {
            out ('-');
            ++i;
            doc.stripTabs = true;
        }
        while (isCode (i) && isBlank (units[i].byte))
        {
            out (units[i].byte);
            ++i;
        }

        segments.emplace_back();
        doc.wordSegment = segments.size() - 1;
        char quote = 0;
        bool any = false;
        while (i < units.size())
        {
            if (isRun (i))
            {
                error = "here-document delimiter cannot contain a substituted value";
                return;
            }
            char c = units[i].byte;
            if (quote == 0 && isMeta (c))
                break;
            out (c);
            ++i;
            any = true;
            if (quote == '\'')
            {
                if (c == '\'') quote = 0; else doc.delimiter += c;
            }
            else if (quote == '"')
            {
                if (c == '"')
                    quote = 0;
                else if (c == '\\' && isCode (i) && std::strchr ("$`\"\\\n", units[i].byte) != nullptr)
                {
                    doc.delimiter += units[i].byte;
                    out (units[i].byte);
                    ++i;
                }
                else
                    doc.delimiter += c;
            }
            else if (c == '\'' || c == '"')
            {
                quote = c;
                doc.quoted = true;
            }
            else if (c == '\\')
            {
                doc.quoted = true;
                if (isRun (i))
                {
                    error = "here-document delimiter cannot contain a substituted value";
                    return;
                }
                if (isCode (i))
                {
                    doc.delimiter += units[i].byte;
                    out (units[i].byte);
                    ++i;
                }
            }
            else
                doc.delimiter += c;
        }
        segments.emplace_back();
        wordStart = false;
        if (any)
            pending.push_back (std::move (doc));
    }

    void startHereBodies()
    {
        queue = std::move (pending);
        pending.clear();
        std::reverse (queue.begin(), queue.end());   // popped from the back, in order
        nextHereBody();
    }

    // Starts the next queued body at the current position (a line start).
    void nextHereBody()
    {
        while (! queue.empty() && error.empty())
        {
            HereDoc doc = std::move (queue.back());
            queue.pop_back();
            if (doc.quoted)
            {
                quotedHereBody (doc);
                continue;
            }
            activeHere = std::move (doc);
            inHereBody = true;
            push (Ctx::HereBody);
            checkHereTerminator();
            return;
        }
    }

    // The code line starting at `from` (up to, not including, its newline),
    // or nothing when a value run lies on it.
    bool codeLine (size_t from, std::string& line, size_t& end) const
    {
        line.clear();
        size_t k = from;
        while (k < units.size() && ! (isCode (k) && units[k].byte == '\n'))
        {
            if (isRun (k))
                return false;
            line += units[k].byte;
            ++k;
        }
        end = k;
        return true;
    }

    bool matchesDelimiter (const std::string& line, const HereDoc& doc) const
    {
        return (doc.stripTabs ? stripLeadingTabs (line) : line) == doc.delimiter;
    }

    // At a line start inside an unquoted body: the terminator ends it. The
    // shell checks lines raw, whatever is open inside the body.
    void checkHereTerminator()
    {
        std::string line;
        size_t end = 0;
        if (! codeLine (i, line, end) || ! matchesDelimiter (line, activeHere))
            return;
        out (line);
        i = end;
        if (i < units.size())
        {
            out ('\n');
            ++i;
        }
        while (frames.size() > 1 && ctx() != Ctx::HereBody)
            pop();
        pop();
        inHereBody = false;
        wordStart = true;
        nextHereBody();
    }

    // A quoted body is not parsed by the shell, so values stay in it as they
    // are. If a body line, values inserted, equals the delimiter before the
    // author's own terminator, it would end the document early and turn the
    // rest into code: then the delimiter is renamed in the script.
    void quotedHereBody (const HereDoc& doc)
    {
        // Body lines up to the author's terminator: the first line made only
        // of code that equals the delimiter. Such a line starts at a unit.
        std::vector<std::string> bodyLines;
        std::string current;
        bool lineStart = true;
        size_t terminator = units.size();
        size_t terminatorEnd = units.size();
        for (size_t k = i; k < units.size(); ++k)
        {
            if (lineStart)
            {
                std::string line;
                size_t end = 0;
                if (codeLine (k, line, end) && matchesDelimiter (line, doc))
                {
                    terminator = k;
                    terminatorEnd = end;
                    break;
                }
            }
            const std::string text = isRun (k) ? units[k].value : std::string (1, units[k].byte);
            for (char c : text)
            {
                if (c == '\n')
                {
                    bodyLines.push_back (current);
                    current.clear();
                }
                else
                    current += c;
            }
            lineStart = ! text.empty() && text.back() == '\n';
        }
        if (! lineStart || ! current.empty())
            bodyLines.push_back (current);

        bool clash = false;
        for (const auto& line : bodyLines)
            clash = clash || matchesDelimiter (line, doc);

        std::string word = doc.delimiter;
        if (clash)
        {
            auto used = [&] (const std::string& w) {
                for (const auto& line : bodyLines)
                    if ((doc.stripTabs ? stripLeadingTabs (line) : line) == w)
                        return true;
                return false;
            };
            word = "PELVANE_EOF";
            for (int n = 1; used (word); ++n)
                word = "PELVANE_EOF_" + std::to_string (n);
            segments[doc.wordSegment] = "'" + word + "'";
        }

        for (; i < terminator; ++i)
            out (isRun (i) ? units[i].value : std::string (1, units[i].byte));
        if (terminator == units.size())
            return;

        std::string line;
        for (size_t k = terminator; k < terminatorEnd; ++k)
            line += units[k].byte;
        if (clash)
        {
            size_t tabs = line.size() - stripLeadingTabs (line).size();
            line = line.substr (0, tabs) + word;
        }
        out (line);
        i = terminatorEnd;
        if (i < units.size())
        {
            out ('\n');
            ++i;
        }
        wordStart = true;
    }
};

} // namespace

SafeScript buildSafeScript (const tmpl::Pieces& command, bool dollarSingleQuotes)
{
    return Lexer (command, dollarSingleQuotes).build();
}

bool shellSupportsDollarSingleQuotes()
{
    static std::once_flag once;
    static bool supported = false;
    std::call_once (once, [] {
        // A shell without $'...' prints the dollar and the quoted text as is.
        supported = Run ("printf %s $'\\x41'", "").Stdout == "A";
    });
    return supported;
}

ShellResult runPieces (const tmpl::Pieces& command, const std::string& workDir)
{
    SafeScript safe = buildSafeScript (command, shellSupportsDollarSingleQuotes());
    if (! safe.error.empty())
        return { {}, "pelvane: " + safe.error + "\n", 1 };
    return Run (safe.script, workDir, safe.env);
}

} // namespace pelvane::runner
