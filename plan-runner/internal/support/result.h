#pragma once

#include <optional>
#include <string>
#include <utility>

namespace pelvane
{

// A value or an error text. Errors are plain texts; wrapping ("prefix: %w")
// is done by the caller with the error's text.
template <class T>
class Result
{
public:
    static Result success (T value) { Result r; r.val = std::move (value); return r; }
    static Result failure (std::string message) { Result r; r.err = std::move (message); return r; }

    bool ok() const { return val.has_value(); }
    explicit operator bool() const { return ok(); }

    const T& value() const& { return *val; }
    T& value() & { return *val; }
    T&& value() && { return std::move (*val); }

    const std::string& error() const { return err; }

private:
    Result() = default;
    std::optional<T> val;
    std::string err;
};

// A success with no value.
struct Unit {};
using Status = Result<Unit>;
inline Status okStatus() { return Status::success (Unit {}); }

} // namespace pelvane
