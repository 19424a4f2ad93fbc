#include "helpers.h"

#include <curl/curl.h>

int main (int argc, char** argv)
{
    // libcurl's global state must be set up before any thread starts.
    curl_global_init (CURL_GLOBAL_DEFAULT);
    const int status = pelvane::cmd::Execute (argc, argv);
    curl_global_cleanup();
    return status;
}
