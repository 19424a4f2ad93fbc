#pragma once

class IPCServer;
class Transport;

// "ping" and the "transport.*" methods. Message thread only, like every
// registration; the handlers run inside the server's read pass.
void registerTransportMethods (IPCServer& server, Transport& transport);
