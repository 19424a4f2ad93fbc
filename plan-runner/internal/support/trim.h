#pragma once

#include <string>
#include <string_view>

namespace pelvane::support
{

// Functions of their arguments alone: any thread.

// Whether a rune is Unicode white space (TAB LF VT FF CR SPACE, U+0085,
// U+00A0, U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isSpaceRune (char32_t r);

// Removes leading and trailing Unicode white space. An invalid UTF-8 byte is
// not space and stops the trim on its side.
std::string trimSpace (std::string_view s);

} // namespace pelvane::support
