#pragma once

namespace keldra::testing {

// A TCP port on 127.0.0.1 that was free a moment ago and that no other test process on this
// machine is handed while this one runs (it is not held open: the caller or its child binds it).
int FreePort();

// Claims a port this test process got elsewhere (a server that picked its own, such as a
// throw-away PostgreSQL) for as long as the process runs, so that FreePort hands it to no other
// test process while that server is down for a while and must come back on it; false when
// another test process claimed it first.
bool ClaimPort(int port);

// A TCP connection to 127.0.0.1:port with 20 s send and receive time-outs (a guard against a hung
// test, never an expectation about speed); -1 when it cannot be made. receive_buffer > 0 shrinks
// the socket's receive buffer, for a client that reads slowly; a source (another loopback address
// such as "127.0.0.2") makes the connection another client's.
int ConnectLoopback(int port, int receive_buffer = 0, const char* source = nullptr);

}  // namespace keldra::testing
