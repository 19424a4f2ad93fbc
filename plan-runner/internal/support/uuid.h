#pragma once

#include <string>

namespace pelvane::support
{

// A random version-4 UUID, lower-case 8-4-4-4-12. A failing random source
// ends the process. Any thread.
std::string newUuidV4();

} // namespace pelvane::support
