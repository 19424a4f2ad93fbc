#pragma once

#include "jobs/BackgroundJobQueue.h"

#include <juce_events/juce_events.h>
#include <nlohmann/json.hpp>

#include <poll.h>

#include <chrono>
#include <deque>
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
class PluginManager;
class SceneManager;
class ProjectManager;
class DeckManager;
class MeterManager;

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

    // Replies and events not yet taken by the socket, appended whole and
    // written in order from outputSent on; so a full socket never cuts a
    // line and never holds up the other clients.
    std::string output;
    std::size_t outputSent = 0;
    // The length of each text in the queue, oldest first, starting with the
    // one being written, and how much of that one is out: a failed write
    // names the reply it cut, however many others were sent with it.
    std::deque<std::size_t> queuedTextSizes;
    std::size_t currentTextSent = 0;
    // When the socket last took a byte (or the queue last became non-empty).
    std::chrono::steady_clock::time_point lastProgress {};
    // Set after a write error: the peer has gone, nothing more is written
    // and its next read drops it.
    bool writeFailed = false;

    bool hasPendingOutput() const { return outputSent < output.size(); }
};

// The JSON-RPC control server: a non-blocking loopback TCP socket polled by
// the main loop, one JSON text per line in each direction.
class IPCServer
{
public:
    static constexpr std::size_t maxClientBufferBytes = 10485760;
    static constexpr std::size_t receiveChunkBytes = 4095;
    // Arrays and objects nested deeper than this are refused as a parse
    // error; real requests nest a few levels.
    static constexpr int maxNestingDepth = 256;
    // A client whose unsent output passes this size, or whose socket has
    // taken nothing for this long while output waits, has stopped reading
    // and is disconnected.
    static constexpr std::size_t maxPendingOutputBytes = 16 * 1024 * 1024;
    static constexpr std::chrono::milliseconds stalledWriteTimeout { 5000 };

    // Registers every method family, the deck-boundary relay and the
    // job-progress relay. The
    // managers are not owned and must outlive the server.
    IPCServer (int port, Transport& transport, TrackManager& trackManager, PluginManager& pluginManager,
               SceneManager& sceneManager, ProjectManager& projectManager, DeckManager& deckManager,
               MeterManager& meterManager, engine::Engine& engine);
    ~IPCServer();

    IPCServer (const IPCServer&) = delete;
    IPCServer& operator= (const IPCServer&) = delete;

    // Opens the listening socket on 127.0.0.1 at the port; false, with the
    // reason logged, when it cannot. Main thread.
    bool start();
    // One turn: accepts a waiting controller, runs the complete lines every
    // client sent (their handlers included) and writes what is queued.
    // Main thread; does nothing before start() or after stop().
    void poll();
    // Closes every client and the listening socket. Main thread.
    void stop();
    // Connected clients. Any thread.
    int getClientCount();

    // The sockets the next poll has work on: the listening socket and every
    // client for reading, and clients with queued output for writing. The
    // main loop waits on them between two polls. Main thread.
    void appendPollDescriptors (std::vector<pollfd>& descriptors);

    // Stores the handler under the name, replacing one already stored there.
    // A method the render gate lists (rpc/RenderGate.h) is stored behind the
    // gate. Main thread, outside a poll: the read pass looks methods up
    // without a lock.
    void registerMethod (const std::string& name, MethodHandler handler);
    // The names in the method table, in the order they were first
    // registered. Main thread.
    std::vector<std::string> getMethodNames() const;
    // How often the name was registered: 1 for every method of a sound
    // table, more when a second registration replaced a handler. Main thread.
    int getRegistrationCount (const std::string& name) const;
    // Relays the device manager's change messages to every client as an
    // event; a second call changes nothing. Main thread.
    void registerDeviceChangeListener();

    // The server's own queue of background jobs (the job methods').
    BackgroundJobQueue& getJobQueue() { return jobQueue; }

    // Sends "event." + name to every client; name is one of events::all
    // (rpc/EventNames.h). Callable from any thread.
    void broadcastEvent (const std::string& name, const nlohmann::json& params);

    // Answers one request line and queues the reply for the client. Main
    // thread, with the lock held: the read pass calls it for every line.
    void processMessage (ClientConnection& client, const std::string& line);
    // The reply objects, built from their arguments alone. Any thread.
    static nlohmann::json createSuccessResponse (int id, const nlohmann::json& result);
    static nlohmann::json createErrorResponse (int id, int code, const std::string& message);
    // Queues one reply for the client; called with the lock held.
    void sendResponse (ClientConnection& client, const nlohmann::json& reply);

    // Told on the main thread, where the device manager's change messages
    // are delivered.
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
    void acceptClient();
    void serviceClients();
    void readClient (ClientConnection& client);
    void dispatchLines (ClientConnection& client);
    void dispatchLineContained (ClientConnection& client, const std::string& line);
    nlohmann::json handleRequest (const std::string& line);
    nlohmann::json callHandler (const std::string& method, const MethodHandler& handler,
                                const nlohmann::json& params, int id);
    // Output queue of one client; all with the lock held.
    void queueOutput (ClientConnection& client, std::string text);
    void writeQueuedOutput (ClientConnection& client);
    void clearQueuedOutput (ClientConnection& client);
    void dropIfStalled (ClientConnection& client);
    void dropStalledReader (ClientConnection& client);
    void closeClient (ClientConnection& client);
    void broadcastAudioDevices();

    int port;
    int listenFd = -1;
    bool running = false;
    // Set while the read pass runs the clients' lines: what they queue waits
    // until the pass writes each client's queue in as few sends as it takes.
    bool holdingOutput = false;
    std::vector<ClientConnection> clients;
    // Guards the client list and every client's buffers and output queue.
    // The read pass holds it while it runs handlers, and job threads take it
    // to broadcast, so an event is queued whole between two messages and
    // before the reply of the handler that raised it. Recursive because
    // handlers raise events (broadcastEvent) while the read pass holds it.
    std::recursive_mutex lock;
    std::map<std::string, MethodHandler> methods;
    // The names in the order they were first registered, and how often each
    // was: the map alone keeps neither.
    std::vector<std::string> methodNames;
    std::map<std::string, int> registrationCounts;
    // After the method table: job threads run workers that the handlers
    // made, and the queue is shut down before the table goes.
    BackgroundJobQueue jobQueue;
    int jobListenerId = -1;
    int boundaryListenerId = -1;
    Transport& transport;
    TrackManager& trackManager;
    PluginManager& pluginManager;
    SceneManager& sceneManager;
    ProjectManager& projectManager;
    DeckManager& deckManager;
    MeterManager& meterManager;
    engine::Engine& engine;
    std::unique_ptr<DeviceChangeListener> deviceChangeListener;
};
