/*
 * Passes the arguments to execute and returns its exit status.
 */
#include "helpers.h"

int main (int argc, char** argv)
{
    return pelvane::cmd::execute (argc, argv);
}
