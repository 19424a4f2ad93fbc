#pragma once

#include <string>
#include <string_view>

namespace pelvane::support
{

// Functions of their arguments alone: any thread.

// The %q form of a text: double quotes around it, with \" \\ \a \b \f \n \r
// \t \v, \xNN for other control bytes, DEL and every invalid UTF-8 byte, and
// \uXXXX / \UXXXXXXXX for runes that are not printable. Printable runes stay.
std::string quote (std::string_view s);

// Whether a rune counts as printable for quote().
bool isPrintableRune (char32_t r);

} // namespace pelvane::support
