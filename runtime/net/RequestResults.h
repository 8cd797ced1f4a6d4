#pragma once

namespace Net {

// Result codes that a typed reply handler gets from the module itself instead of from the
// server, for a request that got no answer it can use. The server's codes are small numbers;
// these lie far above them, so a handler's "result != 0" branch takes them as failures and its
// error line shows which one it was.
enum LocalResult : unsigned {
    // A reply came with result 0, but its body (or the copy of the request) did not parse.
    kResultUnparsable = 0xFFFFFF01u,
    // The request was not handed over (no connection, refused), or its connection went before
    // the reply came.
    kResultNotDelivered = 0xFFFFFF02u,
    // No reply within the network manager's request time-out.
    kResultTimedOut = 0xFFFFFF04u,
};

// True for the codes above: the server's answer, if there was one, never reached the handler.
constexpr bool isLocalResult(unsigned result) { return result >= 0xFFFFFF00u; }

}  // namespace Net
