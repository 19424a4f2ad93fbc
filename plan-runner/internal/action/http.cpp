// The "http" action.
//
// Params (all texts; an absent one reads as ""):
//   "url"            required; http or https only
//   "method"         used as written; "" means GET
//   "body"           sent when not empty
//   "header_<Name>"  one per request header; <Name> is put in canonical form
//                    (X-Api-Key), and a later param of the same canonical
//                    name wins (params are walked in sorted order)
// No other params are read. Results: "stdout" (the body) and "status_code".
//
// Each request uses its own curl easy handle (curl_global_init is done once
// by the run and mcp commands, before they start threads). Redirects are
// followed here rather than by curl, so that 301/302/303 turn into a GET
// without a body whatever the method was, every hop's scheme is checked, and
// credentials stay with their host.

#include "action/builtin.h"

#include "support/quote.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>

namespace pelvane::action
{

namespace
{

constexpr long kTimeoutMs = 60 * 1000;   // the whole exchange, redirects included
constexpr int kMaxRedirects = 10;

using Clock = std::chrono::steady_clock;
using Headers = std::map<std::string, std::string>;

struct UrlDeleter { void operator() (CURLU* u) const { curl_url_cleanup (u); } };
struct EasyDeleter { void operator() (CURL* c) const { curl_easy_cleanup (c); } };
struct ListDeleter { void operator() (curl_slist* l) const { curl_slist_free_all (l); } };
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

char lower (char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char> (c - 'A' + 'a') : c; }
char upper (char c) { return (c >= 'a' && c <= 'z') ? static_cast<char> (c - 'a' + 'A') : c; }

std::string lowered (std::string s)
{
    for (auto& c : s)
        c = lower (c);
    return s;
}

// An HTTP token (method, header name).
bool isToken (const std::string& s)
{
    if (s.empty())
        return false;
    for (unsigned char c : s)
    {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
               || std::string ("!#$%&'*+-.^_`|~").find (static_cast<char> (c)) != std::string::npos;
        if (! ok)
            return false;
    }
    return true;
}

// First letter and every letter after a hyphen upper case, the rest lower.
std::string canonicalHeader (const std::string& name)
{
    std::string out = name;
    bool up = true;
    for (auto& c : out)
    {
        c = up ? upper (c) : lower (c);
        up = c == '-';
    }
    return out;
}

std::string urlPart (CURLU* url, CURLUPart part)
{
    char* text = nullptr;
    if (curl_url_get (url, part, &text, 0) != CURLUE_OK || text == nullptr)
        return {};
    std::string s = text;
    curl_free (text);
    return s;
}

// Sets (or, on a handle holding a URL, resolves) a URL; "" or an error text.
std::string setUrl (CURLU* url, const std::string& text)
{
    CURLUcode rc = curl_url_set (url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK)
        return curl_url_strerror (rc);
    const std::string scheme = urlPart (url, CURLUPART_SCHEME);
    if (lowered (scheme) != "http" && lowered (scheme) != "https")
        return "unsupported protocol scheme " + support::quote (scheme);
    return {};
}

struct Request
{
    std::string method;
    std::string body;
    Headers headers;   // canonical names
};

Result<Headers> requestHeaders (const Params& params)
{
    Headers headers;
    const std::string prefix = "header_";
    for (const auto& [key, value] : params)
    {
        if (key.compare (0, prefix.size(), prefix) != 0)
            continue;
        const std::string name = canonicalHeader (key.substr (prefix.size()));
        if (! isToken (name))
            return Result<Headers>::failure ("invalid header name " + support::quote (name));
        if (value.find_first_of (std::string ("\r\n\0", 3)) != std::string::npos)
            return Result<Headers>::failure ("invalid header value for " + support::quote (name));
        // curl sets these from the body it actually sends.
        if (name == "Content-Length" || name == "Transfer-Encoding")
            continue;
        headers[name] = value;
    }
    return Result<Headers>::success (std::move (headers));
}

size_t appendBody (char* data, size_t size, size_t count, void* sink)
{
    static_cast<std::string*> (sink)->append (data, size * count);
    return size * count;
}

std::string noProxyList()
{
    std::string list = "localhost,127.0.0.1,::1";
    const char* extra = std::getenv ("NO_PROXY");
    if (extra == nullptr || *extra == '\0')
        extra = std::getenv ("no_proxy");
    if (extra != nullptr && *extra != '\0')
        list += std::string (",") + extra;
    return list;
}

struct Response
{
    long status = 0;
    std::string body;
    std::string location;   // the resolved redirect target, if any
    std::string error;      // transport failure
    bool whileReading = false;   // the failure came after the status line
};

// One hop: the request as it stands, to the URL in `url`.
Response send (CURLU* url, const Request& request, long timeoutMs)
{
    Response response;
    EasyPtr easy (curl_easy_init());
    if (! easy)
    {
        response.error = "cannot create a curl handle";
        return response;
    }
    CURL* c = easy.get();
    char errorBuffer[CURL_ERROR_SIZE] = {};

    curl_easy_setopt (c, CURLOPT_CURLU, url);
    curl_easy_setopt (c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt (c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt (c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt (c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt (c, CURLOPT_TIMEOUT_MS, timeoutMs);
    const std::string noProxy = noProxyList();
    curl_easy_setopt (c, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt (c, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt (c, CURLOPT_WRITEDATA, &response.body);

    const bool hasBody = ! request.body.empty() && request.method != "HEAD";
    if (request.method == "HEAD")
    {
        curl_easy_setopt (c, CURLOPT_NOBODY, 1L);   // else curl waits for a body
    }
    else if (hasBody)
    {
        curl_easy_setopt (c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt (c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t> (request.body.size()));
        if (request.method != "POST")
            curl_easy_setopt (c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    else if (request.method == "GET")
    {
        curl_easy_setopt (c, CURLOPT_HTTPGET, 1L);
    }
    else if (request.method == "POST")
    {
        curl_easy_setopt (c, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt (c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t> (0));
    }
    else
    {
        curl_easy_setopt (c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    Headers headers = request.headers;
    if (hasBody && headers.count ("Content-Type") == 0)
        headers["Content-Type"] = "application/json";
    if (headers.count ("Accept-Encoding") == 0)
        curl_easy_setopt (c, CURLOPT_ACCEPT_ENCODING, "gzip");

    curl_slist* list = nullptr;
    auto add = [&list] (const std::string& line) { list = curl_slist_append (list, line.c_str()); };
    for (const auto& [name, value] : headers)
        add (value.empty() ? name + ";" : name + ": " + value);   // "Name;" sends an empty value
    add ("Expect:");   // no 100-continue
    if (headers.count ("Accept") == 0)
        add ("Accept:");
    if (request.method == "POST" && ! hasBody && headers.count ("Content-Type") == 0)
        add ("Content-Type:");   // curl's form type, for a body that is not there
    ListPtr headerList (list);
    curl_easy_setopt (c, CURLOPT_HTTPHEADER, list);

    CURLcode rc = curl_easy_perform (c);
    if (rc != CURLE_OK)
    {
        response.error = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror (rc);
        long status = 0;
        curl_easy_getinfo (c, CURLINFO_RESPONSE_CODE, &status);
        response.whileReading = status != 0;
        return response;
    }
    curl_easy_getinfo (c, CURLINFO_RESPONSE_CODE, &response.status);
    char* location = nullptr;
    if (curl_easy_getinfo (c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
        response.location = location;
    return response;
}

bool isRedirect (long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

std::string HTTPAction::DryRun (const Params& params) const
{
    std::string method = param (params, "method");
    return "Would send " + (method.empty() ? std::string ("GET") : method) + " request to " + param (params, "url");
}

Result<Outputs> HTTPAction::Execute (const Params& params) const
{
    auto buildError = [] (const std::string& e) { return Result<Outputs>::failure ("http: failed to create request: " + e); };
    auto sendError = [] (const std::string& e) { return Result<Outputs>::failure ("http: request failed: " + e); };

    const std::string urlText = param (params, "url");
    if (urlText.empty())
        return Result<Outputs>::failure ("http: url is required");

    Request request;
    request.method = param (params, "method");
    if (request.method.empty())
        request.method = "GET";
    if (! isToken (request.method))
        return buildError ("invalid method " + support::quote (request.method));

    UrlPtr url (curl_url());
    if (! url)
        return buildError ("cannot create a URL handle");
    if (auto e = setUrl (url.get(), urlText); ! e.empty())
        return buildError (e);

    auto headers = requestHeaders (params);
    if (! headers.ok())
        return buildError (headers.error());
    request.headers = std::move (headers.value());
    request.body = param (params, "body");

    const std::string originalHost = lowered (urlPart (url.get(), CURLUPART_HOST));
    const Headers originalHeaders = request.headers;
    const auto deadline = Clock::now() + std::chrono::milliseconds (kTimeoutMs);

    for (int redirects = 0;; ++redirects)
    {
        const long remaining = static_cast<long> (
            std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count());
        if (remaining <= 0)
            return sendError ("timed out after 60 seconds");

        Response response = send (url.get(), request, remaining);
        if (! response.error.empty() && response.whileReading)
            return Result<Outputs>::failure ("http: failed to read response: " + response.error);
        if (! response.error.empty())
            return sendError (response.error);

        if (isRedirect (response.status) && ! response.location.empty())
        {
            if (redirects == kMaxRedirects)
                return sendError ("stopped after 10 redirects");
            if (auto e = setUrl (url.get(), response.location); ! e.empty())
                return sendError (e);

            if (response.status <= 303)
            {
                if (request.method != "HEAD")
                    request.method = "GET";
                request.body.clear();
            }
            // Credentials go only to the host they were given for.
            request.headers = originalHeaders;
            if (lowered (urlPart (url.get(), CURLUPART_HOST)) != originalHost)
            {
                request.headers.erase ("Authorization");
                request.headers.erase ("Cookie");
            }
            continue;
        }

        if (response.status > 399)
            return Result<Outputs>::failure ("http: " + std::to_string (response.status) + " " + response.body);
        return Result<Outputs>::success ({ { "stdout", response.body }, { "status_code", std::to_string (response.status) } });
    }
}

} // namespace pelvane::action
