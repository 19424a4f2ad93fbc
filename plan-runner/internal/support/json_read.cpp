#include "support/json_read.h"

#include "support/utf8.h"

#include <stdexcept>
#include <string>

namespace pelvane::support
{

namespace
{
using json = nlohmann::json;

// Thrown rather than returned so that it leaves the parser at once and its text reaches the caller
// through the handler in parse.
struct TooDeep : std::runtime_error
{
    TooDeep() : std::runtime_error ("exceeded max depth of " + std::to_string (maxJsonDepth)) {}
};

// Builds the document like nlohmann's own DOM parser, refusing deep nesting.
class DepthLimitedSax
{
public:
    // The true lets the DOM builder throw on a syntax error, which carries the parser's message to
    // the handler in parse.
    explicit DepthLimitedSax (json& root) : dom (root, true) {}

    bool null() { return dom.null(); }
    bool boolean (bool v) { return dom.boolean (v); }
    bool number_integer (json::number_integer_t v) { return dom.number_integer (v); }
    bool number_unsigned (json::number_unsigned_t v) { return dom.number_unsigned (v); }
    bool number_float (json::number_float_t v, const json::string_t& s) { return dom.number_float (v, s); }
    bool string (json::string_t& v) { return dom.string (v); }
    bool binary (json::binary_t& v) { return dom.binary (v); }
    bool key (json::string_t& v) { return dom.key (v); }

    bool start_object (std::size_t n)
    {
        // Counted before forwarding, so a container beyond the limit is never added to the
        // document.
        enter();
        return dom.start_object (n);
    }
    bool end_object()
    {
        --depth;
        return dom.end_object();
    }
    bool start_array (std::size_t n)
    {
        enter();
        return dom.start_array (n);
    }
    bool end_array()
    {
        --depth;
        return dom.end_array();
    }

    bool parse_error (std::size_t pos, const std::string& token, const nlohmann::detail::exception& ex)
    {
        return dom.parse_error (pos, token, ex);
    }

private:
    void enter()
    {
        // Depth 10000 is still accepted; opening one more level throws. The end events lower the
        // count, so siblings do not add up.
        if (++depth > maxJsonDepth)
            throw TooDeep();
    }

    nlohmann::detail::json_sax_dom_parser<json> dom;
    int depth = 0;
};

Result<json> parse (std::string_view text, bool strict)
{
    const std::string clean = sanitizeUtf8 (text);
    json root;
    try
    {
        DepthLimitedSax sax (root);
        if (! json::sax_parse (clean, &sax, json::input_format_t::json, strict))
            return Result<json>::failure ("invalid JSON");
    }
    catch (const std::exception& e)
    {
        return Result<json>::failure (e.what());
    }
    return Result<json>::success (std::move (root));
}
} // namespace

Result<nlohmann::json> parseJson (std::string_view text) { return parse (text, true); }

Result<nlohmann::json> parseFirstJson (std::string_view text) { return parse (text, false); }

} // namespace pelvane::support
