#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace pelvane::support
{

// Functions of their arguments alone: any thread.

// Lexical clean-up of a slash-separated path: collapses repeated slashes,
// drops "." elements, cancels "x/..", turns "/.." into "/", keeps leading
// ".." of a relative path, drops a trailing slash; "" becomes ".".
std::string clean (std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; all elements
// empty gives "".
std::string join (std::initializer_list<std::string_view> elements);

// The directory part of a path (clean() of everything before the last slash).
std::string parentDir (std::string_view path);

} // namespace pelvane::support
