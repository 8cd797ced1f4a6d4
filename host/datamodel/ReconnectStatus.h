#pragma once

#include "host/datamodel/DataFwd.h"

// The one argument of "ReconnectStatusUpdate". A successful re-login is announced by
// "ConnectionReconnect" instead.
enum ReconnectStatus : int {
    kReconnectAttempting = 1,     // an attempt starts: disconnect, then connect again
    kReconnectConnectFailed = 2,  // an attempt could not connect
    kReconnectLoggingIn = 3,      // connected again; signing in again
};
