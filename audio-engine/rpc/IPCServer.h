#pragma once

#include <juce_events/juce_events.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace engine
{
class Engine;
}

class Transport;
class TrackManager;

// A method's implementation: params in, result out; failures are thrown.
using MethodHandler = std::function<nlohmann::json (const nlohmann::json& params)>;

namespace ErrorCodes
{
inline constexpr const char* INTERNAL_ERROR = "INTERNAL_ERROR";
}

// Thrown by handlers that want the client to see a specific error code.
class NuvIpcError : public std::runtime_error
{
public:
    NuvIpcError (std::string code, const std::string& message);
    ~NuvIpcError() override = default;

    const std::string& code() const noexcept { return errorCode; }

private:
    std::string errorCode;
};

// One accepted client. The record never closes its descriptor; the server does.
struct ClientConnection
{
    int fd = -1;
    std::string buffer;
    bool connected = false;
    // Set when a write could not complete in time; the client is dropped on
    // its next read instead of receiving the rest of a cut line.
    bool unwritable = false;
};

// The JSON-RPC control server: a non-blocking loopback TCP socket polled by
// the main loop, one JSON text per line in each direction.
class IPCServer
{
public:
    static constexpr std::size_t maxClientBufferBytes = 10485760;
    static constexpr std::size_t receiveChunkBytes = 4095;
    static constexpr std::chrono::milliseconds writeTimeout { 5000 };

    IPCServer (int port, Transport& transport, TrackManager& trackManager, engine::Engine& engine);
    ~IPCServer();

    IPCServer (const IPCServer&) = delete;
    IPCServer& operator= (const IPCServer&) = delete;

    bool start();
    void poll();
    void stop();
    int getClientCount();

    void registerMethod (const std::string& name, MethodHandler handler);
    void registerDeviceChangeListener();

    // Callable from any thread.
    void broadcastEvent (const std::string& name, const nlohmann::json& params);

    void processMessage (ClientConnection& client, const std::string& line);
    static nlohmann::json createSuccessResponse (int id, const nlohmann::json& result);
    static nlohmann::json createErrorResponse (int id, int code, const std::string& message);
    void sendResponse (int fd, const nlohmann::json& reply);

    class DeviceChangeListener : public juce::ChangeListener
    {
    public:
        explicit DeviceChangeListener (IPCServer& owner) : server (owner) {}
        ~DeviceChangeListener() override = default;
        void changeListenerCallback (juce::ChangeBroadcaster*) override;

    private:
        IPCServer& server;
    };

private:
    // Method families, registered by the constructor in this order.
    void registerTransportMethods();

    void acceptClient();
    void readClients();
    void readClient (ClientConnection& client);
    void dispatchLines (ClientConnection& client);
    void dispatchLineContained (ClientConnection& client, const std::string& line);
    nlohmann::json handleRequest (const std::string& line);
    nlohmann::json callHandler (const std::string& method, const MethodHandler& handler,
                                const nlohmann::json& params, int id);
    bool writeAll (int fd, const std::string& text, bool logFailure);
    void markUnwritable (int fd);
    bool isMarkedUnwritable (int fd);
    void closeClient (ClientConnection& client);
    void broadcastAudioDevices();

    int port;
    int listenFd = -1;
    bool running = false;
    std::vector<ClientConnection> clients;
    std::recursive_mutex lock;
    std::map<std::string, MethodHandler> methods;
    Transport& transport;
    TrackManager& trackManager;
    engine::Engine& engine;
    std::unique_ptr<DeviceChangeListener> deviceChangeListener;
};
