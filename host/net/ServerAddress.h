#pragma once

#include <cstdint>
#include <string>

namespace Net {

// A server address as the network manager takes it: "host:port" or "[v6-address]:port", with a
// port from 1 to 65535. Splits it into host (without brackets) and port; false, with the reason
// in `why` when given, for anything else: no port, a port out of range, a bare IPv6 address, a
// malformed one in brackets, an empty host or one with characters no host name has.
bool splitServerAddress(const std::string& address, std::string& host, uint16_t& port, std::string* why = nullptr);

}  // namespace Net
