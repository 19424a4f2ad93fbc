#pragma once

#include <string>
#include <vector>

namespace pelvane::tmpl
{

// A resolved text split into what the plan's author wrote (code) and what a
// reference substitution inserted (value). Joining every piece's text gives
// exactly the resolved text. Adjacent value bytes form one value piece.
struct Piece
{
    std::string text;
    bool isValue = false;
};

using Pieces = std::vector<Piece>;

inline std::string joinPieces (const Pieces& pieces)
{
    std::string s;
    for (const auto& p : pieces)
        s += p.text;
    return s;
}

} // namespace pelvane::tmpl
