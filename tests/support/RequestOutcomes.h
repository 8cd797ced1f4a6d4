// The ways a tracked request can end, one row each, for tests that bring every one about and
// check that the manager releases what it held for the request exactly once.
#pragma once

#include "runtime/net/RequestResults.h"

namespace ZefTest {

enum RequestOutcome { kReply, kError, kUnparsable, kTimeOut, kRefused, kLost };

struct RequestOutcomeRow {
    const char* name;
    RequestOutcome outcome;
    unsigned result;  // what the reply handler gets: 0 for the reply, the server's code for an error
};

inline constexpr RequestOutcomeRow kRequestOutcomes[] = {
    {"reply", kReply, 0},
    {"error result", kError, 5},
    {"unparsable body", kUnparsable, Net::kResultUnparsable},
    {"time-out", kTimeOut, Net::kResultTimedOut},
    {"refused send", kRefused, Net::kResultNotDelivered},
    {"connection lost", kLost, Net::kResultNotDelivered},
};

}  // namespace ZefTest
