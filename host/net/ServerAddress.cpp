/*
 * Turns one address text into a host and a port number, or refuses it with a short reason.
 * Bracketed IPv6 and plain hosts are cut into a name and a digit string in separate branches, and
 * the checks on the digits are shared. The outputs are assigned after the last check, so a refused
 * address leaves host and port unchanged.
 */
#include "host/net/ServerAddress.h"

#include <arpa/inet.h>

#include <algorithm>

namespace Net {

namespace {

// Returns false in every case, so a caller can record the reason and leave in one statement.
bool refuse(std::string* why, const char* reason) {
    if (why) *why = reason;
    return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Letters, digits, '-', '_' and '.', as in host names and IPv4 addresses.
bool isHostNameCharacter(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.';
}

}  // namespace

bool splitServerAddress(const std::string& address, std::string& host, uint16_t& port, std::string* why) {
    if (address.empty()) return refuse(why, "empty");
    std::string name, digits;
    if (address[0] == '[') {
        const size_t close = address.find(']');
        if (close == std::string::npos) return refuse(why, "no closing bracket");
        if (close + 1 >= address.size() || address[close + 1] != ':') return refuse(why, "no port");
        name = address.substr(1, close - 1);
        digits = address.substr(close + 2);
        in6_addr parsed {};
        if (::inet_pton(AF_INET6, name.c_str(), &parsed) != 1) return refuse(why, "not an IPv6 address in the brackets");
    } else {
        // The last colon separates the port: "::1:80" gives the name "::1", whose remaining colons
        // get it refused just below.
        const size_t colon = address.rfind(':');
        if (colon == std::string::npos) return refuse(why, "no port");
        name = address.substr(0, colon);
        digits = address.substr(colon + 1);
        if (name.find(':') != std::string::npos) return refuse(why, "an IPv6 address goes in brackets");
        if (name.empty()) return refuse(why, "no host");
        if (name.size() > 253 || !std::all_of(name.begin(), name.end(), isHostNameCharacter)) {
            return refuse(why, "not a host name");
        }
    }
    if (digits.empty()) return refuse(why, "no port");
    // The length cap comes before the conversion, so std::stoul sees at most 99999 and cannot
    // overflow. Leading zeros count too: "000080" is refused.
    if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), isDigit)) {
        return refuse(why, "the port is not a number from 1 to 65535");
    }
    const unsigned long number = std::stoul(digits);
    if (number == 0 || number > 65535) return refuse(why, "the port is not a number from 1 to 65535");
    host = name;
    port = static_cast<uint16_t>(number);
    return true;
}

}  // namespace Net
