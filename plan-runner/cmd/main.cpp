#include "helpers.h"

int main (int argc, char** argv)
{
    return pelvane::cmd::Execute (argc, argv);
}
