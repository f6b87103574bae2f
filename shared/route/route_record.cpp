#include "shared/route/route_record.hpp"

#include <boost/asio/error.hpp>

namespace orvi::route {

namespace ip = boost::asio::ip;

route_record::route_record(ip::address destination, ip::address netmask, ip::address gateway)
    : destination(destination), netmask(netmask), gateway(gateway)
{
}

route_record::route_record(const std::string& destination_text, const std::string& netmask_text,
                           const std::string& gateway_text, boost::system::error_code& error)
{
    error.clear();
    ip::address parsed[3];
    const std::string* texts[3] = {&destination_text, &netmask_text, &gateway_text};
    for (int i = 0; i < 3; ++i) {
        parsed[i] = ip::make_address(texts[i]->c_str(), error);
        if (error || texts[i]->find('\0') != std::string::npos) {
            if (!error) {
                error = boost::asio::error::invalid_argument;
            }
            return;
        }
    }
    destination = parsed[0];
    netmask = parsed[1];
    gateway = parsed[2];
}

bool operator==(const route_record& left, const route_record& right)
{
    return left.destination == right.destination && left.netmask == right.netmask &&
           left.gateway == right.gateway;
}

bool operator!=(const route_record& left, const route_record& right)
{
    return !(left == right);
}

std::ostream& operator<<(std::ostream& out, const route_record& route)
{
    return out << "destination: " << route.destination.to_string() << ", netmask: " << route.netmask.to_string()
               << ", gateway: " << route.gateway.to_string();
}

} // namespace orvi::route
