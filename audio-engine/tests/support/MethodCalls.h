#pragma once

// The calls a method test makes, with the checks each of them repeats: a
// request that must succeed gives its "result", one that must fail gives its
// error message. A fixture derives from it and says in request() how one
// request reaches its server (the in-process server or a server process).
// Test thread only.
//
//   struct TrackMethodsTest : public ::testing::Test, public MethodCalls
//   {
//       ServerProcess server;
//       nlohmann::json request (const std::string& method, const nlohmann::json& params) override
//       {
//           return server.client().call (method, params);
//       }
//   };
//
//   call ("track.create", { { "name", "Bass" } });           // its result
//   internalErrorOf ("track.delete", { { "trackId", "9" } }); // "Track not found: 9"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace nuvtest
{
class MethodCalls
{
public:
    virtual ~MethodCalls() = default;

    // The whole reply to one request (a null json when none came).
    virtual nlohmann::json request (const std::string& method, const nlohmann::json& params) = 0;

    // The "result" of a request that must succeed; a failed expectation
    // naming the request otherwise.
    nlohmann::json call (const std::string& method, const nlohmann::json& params = nlohmann::json::object())
    {
        const auto reply = request (method, params);
        EXPECT_TRUE (reply.is_object() && reply.contains ("result"))
            << method << " " << params.dump() << ": " << reply.dump();
        return reply.is_object() ? reply.value ("result", nlohmann::json()) : nlohmann::json();
    }

    // The message of a request that must fail.
    std::string errorOf (const std::string& method, const nlohmann::json& params = nlohmann::json::object())
    {
        return errorObjectOf (method, params).value ("message", "");
    }

    // The message of a request a handler must refuse: code -32603 with
    // "data": {"errorCode": "INTERNAL_ERROR"}, as every handler's failure but
    // a missing file path is answered.
    std::string internalErrorOf (const std::string& method, const nlohmann::json& params = nlohmann::json::object())
    {
        const auto error = errorObjectOf (method, params);
        EXPECT_EQ (error.value ("code", 0), -32603) << method << " " << params.dump();
        EXPECT_EQ (error.value ("data", nlohmann::json()), nlohmann::json ({ { "errorCode", "INTERNAL_ERROR" } }))
            << method << " " << params.dump();
        return error.value ("message", "");
    }

private:
    nlohmann::json errorObjectOf (const std::string& method, const nlohmann::json& params)
    {
        const auto reply = request (method, params);
        EXPECT_TRUE (reply.is_object() && reply.contains ("error"))
            << method << " " << params.dump() << ": " << reply.dump();
        return reply.is_object() ? reply.value ("error", nlohmann::json::object()) : nlohmann::json::object();
    }
};
} // namespace nuvtest
