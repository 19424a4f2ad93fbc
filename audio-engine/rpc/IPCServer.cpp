#include "rpc/IPCServer.h"
#include "rpc/EventNames.h"
#include "rpc/RenderGate.h"
#include "decks/DeckManager.h"
#include "methods/AudioDeviceMethods.h"
#include "methods/ClipLauncherMethods.h"
#include "methods/ClipMethods.h"
#include "methods/DeckMethods.h"
#include "methods/JobMethods.h"
#include "methods/MeteringMethods.h"
#include "methods/PerformanceDeckMethods.h"
#include "methods/PerformanceMetricsMethods.h"
#include "methods/PluginMethods.h"
#include "methods/ProjectMethods.h"
#include "methods/SceneMethods.h"
#include "methods/TrackMethods.h"
#include "methods/TransportMethods.h"
#include "support/Log.h"
#include "support/MainLoopTurn.h"

#include "engine/DeviceManager.h"
#include "engine/Engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>

using nlohmann::json;

namespace
{
constexpr serverlog::Logger logger ("IPCServer");
// Lines that read as the program's own: listening, and failures contained
// in the read pass.
constexpr serverlog::Logger programLogger ("NUV-AudioEngine");

bool setNonBlocking (int fd)
{
    const int flags = fcntl (fd, F_GETFL, 0);
    return flags >= 0 && fcntl (fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Ids beyond the 32-bit range saturate instead of wrapping (or, for
// doubles, being undefined).
int clampToInt (double value)
{
    if (value >= static_cast<double> (INT_MAX))
        return INT_MAX;
    if (value <= static_cast<double> (INT_MIN))
        return INT_MIN;
    return static_cast<int> (value);
}

// "id" is a number (fraction dropped) or a boolean; anything else throws the
// reader's type error, which the caller contains without a reply.
int readRequestId (const json& request)
{
    const auto it = request.find ("id");
    if (it == request.end())
        return 0;
    if (it->is_number_float())
        return clampToInt (std::trunc (it->get<double>()));
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>() > static_cast<std::uint64_t> (INT_MAX) ? INT_MAX : it->get<int>();
    if (it->is_number_integer())
    {
        const auto value = it->get<std::int64_t>();
        return value > INT_MAX ? INT_MAX : (value < INT_MIN ? INT_MIN : static_cast<int> (value));
    }
    return it->get<int>();
}

// True when arrays and objects nest deeper than the limit anywhere in the
// text. Brackets inside strings do not count; the text need not be valid.
bool nestsDeeperThan (const std::string& text, int limit)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;

    for (const char c : text)
    {
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }

        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
        {
            if (++depth > limit)
                return true;
        }
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return false;
}

// Writes what the socket takes now without waiting. A real failure leaves
// its errno in `error`; a full socket is no failure.
std::size_t sendAvailable (int fd, const char* data, std::size_t size, int& error)
{
    error = 0;
    std::size_t sent = 0;
    while (sent < size)
    {
        const ssize_t n = send (fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            sent += static_cast<std::size_t> (n);
            continue;
        }

        const int failure = n < 0 ? errno : EIO;
        if (failure == EINTR)
            continue;
        if (failure != EAGAIN && failure != EWOULDBLOCK)
            error = failure;
        break;
    }
    return sent;
}

// Raises a flag for the life of the scope.
class ScopedFlag
{
public:
    explicit ScopedFlag (bool& flagToRaise) : flag (flagToRaise) { flag = true; }
    ~ScopedFlag() { flag = false; }

    ScopedFlag (const ScopedFlag&) = delete;
    ScopedFlag& operator= (const ScopedFlag&) = delete;

private:
    bool& flag;
};

// The reader quotes the bytes it stopped at; when those are not UTF-8 the
// reply could not be written at all, so they become U+FFFD.
std::string withValidUtf8 (const std::string& text)
{
    const auto quoted = json (text).dump (-1, ' ', false, json::error_handler_t::replace);
    return json::parse (quoted).get<std::string>();
}

} // namespace

NuvIpcError::NuvIpcError (std::string code, const std::string& message)
    : std::runtime_error (message), errorCode (std::move (code))
{
}

IPCServer::IPCServer (int portToUse, Transport& transportToUse, TrackManager& trackManagerToUse,
                      PluginManager& pluginManagerToUse, SceneManager& sceneManagerToUse,
                      ProjectManager& projectManagerToUse, DeckManager& deckManagerToUse,
                      MeterManager& meterManagerToUse, engine::Engine& engineToUse)
    : port (portToUse), transport (transportToUse), trackManager (trackManagerToUse),
      pluginManager (pluginManagerToUse), sceneManager (sceneManagerToUse), projectManager (projectManagerToUse),
      deckManager (deckManagerToUse), meterManager (meterManagerToUse), engine (engineToUse)
{
    // The method families, in their start-up order. Each is one file in
    // methods/ and takes only the managers its handlers call; the methods a
    // render refuses are listed in rpc/RenderGate.cpp, in the same order, and
    // registerMethod puts the gate before each of them.
    registerTransportMethods (*this, transport, trackManager, pluginManager);
    registerTrackMethods (*this, trackManager, sceneManager, deckManager);
    registerPluginMethods (*this, pluginManager);
    registerSceneMethods (*this, sceneManager, deckManager);
    registerMidiMethods (*this, trackManager, pluginManager);
    registerProjectMethods (*this, projectManager, deckManager, sceneManager, trackManager, transport, pluginManager);
    registerAudioDeviceMethods (*this, engine, projectManager, deckManager);
    registerDeckMethods (*this, deckManager, sceneManager, transport);
    registerPerformanceDeckMethods (*this, deckManager);
    logger.info ("Registered deck methods");
    registerClipLauncherMethods (*this, deckManager, transport);
    registerMeteringMethods (*this, meterManager);
    registerPerformanceMetricsMethods (*this, trackManager, sceneManager, deckManager, engine);
    registerJobMethods (*this, jobQueue, deckManager, projectManager, pluginManager);

    // Loop boundaries come from the deck manager's tick on this thread.
    boundaryListenerId = deckManager.addBoundaryListener (
        [this] (const DeckLoopBoundary& boundary) { broadcastEvent (events::deckBoundary, boundary.toJson()); });

    // Queued on the submitting handler's thread, so before its reply; running
    // and the final state from the job's thread, which waits for the lock.
    jobListenerId = jobQueue.addListener (
        [this] (const JobSnapshot& snapshot) { broadcastEvent (events::jobProgress, jobSnapshotToJson (snapshot)); });
}

IPCServer::~IPCServer()
{
    stop();

    if (jobListenerId >= 0)
    {
        jobQueue.removeListener (jobListenerId);
        jobListenerId = -1;
    }

    // Without the server lock: a job thread that is broadcasting its last
    // event takes it, and must be able to finish before it is joined.
    jobQueue.shutdown();

    if (boundaryListenerId >= 0)
    {
        deckManager.removeBoundaryListener (boundaryListenerId);
        boundaryListenerId = -1;
    }

    if (deviceChangeListener != nullptr)
        engine.getDeviceManager().removeChangeListener (deviceChangeListener.get());
}

bool IPCServer::start()
{
    const int fd = socket (AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
    {
        logger.error ("Failed to create socket");
        return false;
    }

    const int reuse = 1;
    setsockopt (fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof (reuse));
    setNonBlocking (fd);

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    address.sin_port = htons (static_cast<std::uint16_t> (port & 0xffff));

    if (bind (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) < 0)
    {
        logger.error ("Failed to bind to port " + std::to_string (port));
        close (fd);
        listenFd = -1;
        return false;
    }

    // The system's maximum: a burst of controllers connecting at once must
    // not overflow the queue while one is accepted per poll.
    if (listen (fd, SOMAXCONN) < 0)
    {
        logger.error ("Failed to listen on socket");
        close (fd);
        listenFd = -1;
        return false;
    }

    listenFd = fd;
    programLogger.info ("Listening on port " + std::to_string (port));
    running = true;
    return true;
}

void IPCServer::poll()
{
    if (! running)
        return;

    acceptClient();
    serviceClients();
}

void IPCServer::stop()
{
    running = false;

    {
        std::lock_guard<std::recursive_mutex> guard (lock);
        for (auto& client : clients)
            if (client.connected)
                close (client.fd);
        clients.clear();
    }

    if (listenFd >= 0)
    {
        close (listenFd);
        listenFd = -1;
    }
}

void IPCServer::appendPollDescriptors (std::vector<pollfd>& descriptors)
{
    if (! running || listenFd < 0)
        return;

    descriptors.push_back ({ listenFd, POLLIN, 0 });

    std::lock_guard<std::recursive_mutex> guard (lock);
    for (const auto& client : clients)
        if (client.connected)
        {
            const bool waitsToWrite = client.hasPendingOutput() && ! client.writeFailed;
            descriptors.push_back ({ client.fd, static_cast<short> (waitsToWrite ? POLLIN | POLLOUT : POLLIN), 0 });
        }
}

int IPCServer::getClientCount()
{
    std::lock_guard<std::recursive_mutex> guard (lock);
    int count = 0;
    for (const auto& client : clients)
        if (client.connected)
            ++count;
    return count;
}

void IPCServer::registerMethod (const std::string& name, MethodHandler handler)
{
    if (const auto* gated = findRenderGatedMethod (name))
        handler = withRenderGate (deckManager, *gated, std::move (handler));

    if (registrationCounts[name]++ == 0)
        methodNames.push_back (name);
    methods[name] = std::move (handler);
}

std::vector<std::string> IPCServer::getMethodNames() const
{
    return methodNames;
}

int IPCServer::getRegistrationCount (const std::string& name) const
{
    const auto found = registrationCounts.find (name);
    return found == registrationCounts.end() ? 0 : found->second;
}

void IPCServer::acceptClient()
{
    // A look first: accept() on an empty queue costs the kernel a socket
    // set up and torn down, on every turn of an idle server.
    pollfd listening { listenFd, POLLIN, 0 };
    if (::poll (&listening, 1, 0) <= 0)
        return;

    const int fd = accept (listenFd, nullptr, nullptr);
    if (fd < 0)
        return;

    setNonBlocking (fd);
    // An event and its reply are two small writes: without this the reply
    // can wait for the peer's delayed acknowledgement of the event.
    const int noDelay = 1;
    setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof (noDelay));

    std::lock_guard<std::recursive_mutex> guard (lock);
    ClientConnection client;
    client.fd = fd;
    client.connected = true;
    clients.push_back (std::move (client));
    logger.info ("Client connected (total: " + std::to_string (clients.size()) + ")");
}

// The read pass. The lock is held throughout, so the handlers it runs, and
// the replies and events they queue, need not take it again.
void IPCServer::serviceClients()
{
    std::lock_guard<std::recursive_mutex> guard (lock);

    // What the sockets take now of what earlier turns queued; a client whose
    // socket has taken nothing for too long is dropped before its lines run.
    for (auto& client : clients)
        if (client.connected)
        {
            writeQueuedOutput (client);
            dropIfStalled (client);
        }

    // The replies of a client's lines, and the events raised meanwhile, leave
    // together once its lines are done: a send per reply costs more than the
    // reply itself. Events that later clients' handlers raise for earlier
    // clients go out at the end of the pass.
    {
        const ScopedFlag holding (holdingOutput);

        // By index: nothing in the pass adds clients, but a reference into the
        // vector must not outlive a reallocation if that ever changes.
        for (std::size_t i = 0; i < clients.size(); ++i)
        {
            auto& client = clients[i];
            if (! client.connected)
                continue;

            readClient (client);
            if (client.connected)
                writeQueuedOutput (client);
        }
    }

    for (auto& client : clients)
        if (client.connected)
            writeQueuedOutput (client);

    std::erase_if (clients, [] (const ClientConnection& client) { return ! client.connected; });
}

void IPCServer::closeClient (ClientConnection& client)
{
    close (client.fd);
    client.connected = false;
    client.buffer = {};
    clearQueuedOutput (client);
}

void IPCServer::readClient (ClientConnection& client)
{
    char chunk[receiveChunkBytes];
    const ssize_t received = recv (client.fd, chunk, sizeof (chunk), 0);

    if (received == 0)
    {
        logger.info ("Client disconnected");
        closeClient (client);
        return;
    }

    if (received < 0)
    {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            closeClient (client);
        return;
    }

    client.buffer.append (chunk, static_cast<std::size_t> (received));

    if (client.buffer.size() > maxClientBufferBytes)
    {
        logger.error ("Client buffer exceeded ", maxClientBufferBytes, " bytes — disconnecting client");
        closeClient (client);
        client.buffer.clear();
        return;
    }

    dispatchLines (client);
}

void IPCServer::dispatchLines (ClientConnection& client)
{
    std::size_t start = 0;

    for (;;)
    {
        const auto newline = client.buffer.find ('\n', start);
        if (newline == std::string::npos)
            break;

        // A carriage return before the newline stays: the JSON reader skips it.
        std::string line = client.buffer.substr (start, newline - start);
        start = newline + 1;

        if (! line.empty())
            dispatchLineContained (client, line);

        // Its own replies can overflow its queue: the rest is never answered.
        if (! client.connected)
            return;
    }

    client.buffer.erase (0, start);
}

void IPCServer::dispatchLineContained (ClientConnection& client, const std::string& line)
{
    // One bad line must not end the pass for this client or the others.
    try
    {
        processMessage (client, line);
    }
    catch (const std::exception& e)
    {
        programLogger.error ("FATAL: Uncaught std::exception in main loop: ", e.what(), " — continuing");
    }
    catch (...)
    {
        programLogger.error ("FATAL: Uncaught non-std exception in main loop — continuing");
    }
}

void IPCServer::processMessage (ClientConnection& client, const std::string& line)
{
    const json reply = handleRequest (line);
    sendResponse (client, reply);
}

json IPCServer::handleRequest (const std::string& line)
{
    // Before the reader: copying, dumping or destroying a value walks it
    // recursively, and a deep enough one overflows the stack.
    if (nestsDeeperThan (line, maxNestingDepth))
        return createErrorResponse (0, -32700, "JSON parse error: nesting deeper than "
                                                   + std::to_string (maxNestingDepth) + " levels");

    json request;
    try
    {
        request = json::parse (line);
    }
    catch (const json::exception& e)   // a syntax error, or a number that does not fit a double
    {
        return createErrorResponse (0, -32700, std::string ("JSON parse error: ") + withValidUtf8 (e.what()));
    }

    // The reader takes a NUL byte for the end of its input; the line goes on.
    if (const auto nul = line.find ('\0'); nul != std::string::npos)
        return createErrorResponse (0, -32700, "JSON parse error: unexpected NUL byte at column "
                                                   + std::to_string (nul + 1));

    if (! request.is_object() || ! request.contains ("jsonrpc") || request["jsonrpc"] != "2.0")
        return createErrorResponse (0, -32600, "Invalid JSON-RPC version");

    // These two throw on a malformed id or method; the caller contains that.
    const int id = readRequestId (request);
    const std::string method = request.value ("method", std::string());
    const json params = request.contains ("params") ? request["params"] : json::object();

    if (method.empty())
        return createErrorResponse (id, -32600, "Missing method");

    const auto entry = methods.find (method);
    if (entry == methods.end())
        return createErrorResponse (id, -32601, "Method not found: " + method);

    return callHandler (method, entry->second, params, id);
}

json IPCServer::callHandler (const std::string& method, const MethodHandler& handler,
                             const json& params, int id)
{
    try
    {
        logger.info ("Calling method: " + method);
        json result;
        {
            // A job's posted load or render steps wait until the handler ends.
            ScopedMessageThreadWork work;
            result = handler (params);
        }
        logger.info ("Method completed: " + method);
        return createSuccessResponse (id, result);
    }
    catch (const NuvIpcError& e)
    {
        logger.info ("Method typed error: " + method + " - " + e.code() + ": " + e.what());
        json reply = createErrorResponse (id, -32603, e.what());
        reply["error"]["data"] = json { { "errorCode", e.code() } };
        return reply;
    }
    catch (const std::exception& e)
    {
        logger.info ("Method exception: " + method + " - " + e.what());
        json reply = createErrorResponse (id, -32603, e.what());
        reply["error"]["data"] = json { { "errorCode", ErrorCodes::INTERNAL_ERROR } };
        return reply;
    }
}

json IPCServer::createSuccessResponse (int id, const json& result)
{
    return json { { "jsonrpc", "2.0" }, { "id", id }, { "result", result } };
}

json IPCServer::createErrorResponse (int id, int code, const std::string& message)
{
    return json { { "jsonrpc", "2.0" },
                  { "id", id },
                  { "error", json { { "code", code }, { "message", message } } } };
}

void IPCServer::sendResponse (ClientConnection& client, const json& reply)
{
    // dump() throws on invalid UTF-8 before anything is queued.
    queueOutput (client, reply.dump() + "\n");
}

void IPCServer::queueOutput (ClientConnection& client, std::string text)
{
    if (! client.connected || client.writeFailed)
        return;

    const auto size = text.size();
    if (! client.hasPendingOutput())
    {
        client.output = std::move (text);
        client.outputSent = 0;
        client.lastProgress = std::chrono::steady_clock::now();
    }
    else
        client.output += text;
    client.queuedTextSizes.push_back (size);

    const auto pending = [&client] { return client.output.size() - client.outputSent; };

    // While held, the socket still gets its chance before the queue is
    // judged too long.
    if (! holdingOutput || pending() > maxPendingOutputBytes)
        writeQueuedOutput (client);

    if (pending() > maxPendingOutputBytes)
        dropStalledReader (client);
}

void IPCServer::writeQueuedOutput (ClientConnection& client)
{
    if (! client.hasPendingOutput() || client.writeFailed)
        return;

    int error = 0;
    const std::size_t sent = sendAvailable (client.fd, client.output.data() + client.outputSent,
                                            client.output.size() - client.outputSent, error);
    if (sent > 0)
        client.lastProgress = std::chrono::steady_clock::now();
    client.outputSent += sent;

    client.currentTextSent += sent;
    while (! client.queuedTextSizes.empty() && client.currentTextSent >= client.queuedTextSizes.front())
    {
        client.currentTextSent -= client.queuedTextSizes.front();
        client.queuedTextSizes.pop_front();
    }

    if (error != 0)
    {
        // The peer has gone; nothing more is written and its next read drops it.
        logger.error ("send() failed with errno ", error, ", sent ", client.currentTextSent, "/",
                      client.queuedTextSizes.front(), " bytes");
        client.writeFailed = true;
    }

    if (client.writeFailed || ! client.hasPendingOutput())
        clearQueuedOutput (client);
    else if (client.outputSent > client.output.size() / 2)
    {
        client.output.erase (0, client.outputSent);
        client.outputSent = 0;
    }
}

void IPCServer::clearQueuedOutput (ClientConnection& client)
{
    client.output = {};
    client.outputSent = 0;
    client.queuedTextSizes.clear();
    client.currentTextSent = 0;
}

void IPCServer::dropIfStalled (ClientConnection& client)
{
    if (client.hasPendingOutput()
        && std::chrono::steady_clock::now() - client.lastProgress >= stalledWriteTimeout)
        dropStalledReader (client);
}

void IPCServer::dropStalledReader (ClientConnection& client)
{
    logger.error ("Client stopped reading replies — disconnecting client");
    closeClient (client);
}

void IPCServer::broadcastEvent (const std::string& name, const json& params)
{
    const json notification { { "jsonrpc", "2.0" }, { "method", "event." + name }, { "params", params } };
    const std::string text = notification.dump() + "\n";

    std::lock_guard<std::recursive_mutex> guard (lock);
    for (auto& client : clients)
        if (client.connected)
            queueOutput (client, text);
}

void IPCServer::registerDeviceChangeListener()
{
    if (deviceChangeListener != nullptr)
        return;

    deviceChangeListener = std::make_unique<DeviceChangeListener> (*this);
    engine.getDeviceManager().addChangeListener (deviceChangeListener.get());
    logger.info ("Registered audio device change listener");
}

void IPCServer::DeviceChangeListener::changeListenerCallback (juce::ChangeBroadcaster*)
{
    server.broadcastAudioDevices();
}

void IPCServer::broadcastAudioDevices()
{
    logger.info ("Audio device change detected");

    auto& deviceManager = engine.getDeviceManager();
    const auto* defaultDevice = deviceManager.getDefaultWaveOutDevice();

    json devices = json::array();
    for (int i = 0; i < deviceManager.getNumWaveOutDevices(); ++i)
    {
        const auto* device = deviceManager.getWaveOutDevice (i);
        if (device == nullptr)
            continue;

        devices.push_back (json { { "id", device->getDeviceID().toStdString() },
                                  { "isDefault", device == defaultDevice },
                                  { "isEnabled", device->isEnabled() },
                                  { "name", device->getName().toStdString() } });
    }

    broadcastEvent (events::audioDevicesChanged, json { { "devices", devices } });
}
