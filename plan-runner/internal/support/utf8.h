#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelvane::support
{

// Functions of their arguments alone: any thread.

// Strict UTF-8 decoding: overlong forms, surrogates, code points above
// U+10FFFF and truncated sequences are invalid.

// Decodes the rune starting at s[i]. Returns its length (1-4), or 0 when the
// byte at i does not start a valid sequence (the caller then treats that one
// byte as invalid and moves on by one).
int decodeRune (std::string_view s, std::size_t i, char32_t& rune);

// Decodes the rune that ends just before s[end]. Returns its length, or 0 when
// the byte at end-1 is not the last byte of a valid sequence.
int decodeLastRune (std::string_view s, std::size_t end, char32_t& rune);

// Appends the UTF-8 encoding of a valid rune.
void appendRune (std::string& out, char32_t rune);

// Replaces every invalid byte with the encoding of U+FFFD (EF BF BD).
std::string sanitizeUtf8 (std::string_view s);

} // namespace pelvane::support
