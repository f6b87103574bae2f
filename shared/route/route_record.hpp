#pragma once

#include <ostream>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

namespace orvi::route {

// One network route: destination, netmask and gateway.
struct route_record {
    boost::asio::ip::address destination;
    boost::asio::ip::address netmask;
    boost::asio::ip::address gateway;

    route_record() = default;
    route_record(boost::asio::ip::address destination, boost::asio::ip::address netmask,
                 boost::asio::ip::address gateway);
    // Parses the three texts in this order (IPv6 or IPv4). At the first text
    // that is not an address the error is set and all three fields stay
    // 0.0.0.0; otherwise the error is cleared. Never throws.
    route_record(const std::string& destination, const std::string& netmask, const std::string& gateway,
                 boost::system::error_code& error);
};

bool operator==(const route_record& left, const route_record& right);
bool operator!=(const route_record& left, const route_record& right);

// "destination: D, netmask: N, gateway: G", no line end.
std::ostream& operator<<(std::ostream& out, const route_record& route);

} // namespace orvi::route
