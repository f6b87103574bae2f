#include "vpn_client/controller/agent_routes.hpp"

#include <cstddef>
#include <exception>

#include <boost/log/trivial.hpp>

#include "shared/logging/escaped.hpp"

namespace velmo::controller {

namespace {

// True when the route could not be added, also when ROUTE could not run.
bool add_failed(orvi::route::manager& routes, const orvi::route::route_record& route)
{
    try {
        return routes.add(route);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "[controller] route could not be added: " << orvi::logging::escaped(e.what());
        return true;
    }
}

} // namespace

agent_routes::outcome agent_routes::add_lan(const std::optional<orvi::route::route_record>& lan)
{
    if (!lan) {
        return outcome::not_applicable;
    }
    auto previous = std::move(routes_);
    routes_ = std::make_unique<orvi::route::manager>();
    previous.reset();
    BOOST_LOG_TRIVIAL(info) << "[controller] route lan pending...";
    if (add_failed(*routes_, *lan)) {
        BOOST_LOG_TRIVIAL(error) << "[controller] route lan error";
        return outcome::failed;
    }
    BOOST_LOG_TRIVIAL(info) << "[controller] route lan success";
    return outcome::added;
}

agent_routes::outcome agent_routes::add_subnets(const std::optional<std::vector<orvi::route::route_record>>& subnets)
{
    if (!subnets) {
        return outcome::not_applicable;
    }
    BOOST_LOG_TRIVIAL(info) << "[controller] route subnets pending...";
    if (!subnets->empty() && !routes_) {
        routes_ = std::make_unique<orvi::route::manager>();
    }
    std::size_t failures = 0;
    for (const auto& route : *subnets) {
        if (add_failed(*routes_, route)) {
            ++failures;
        }
    }
    if (failures > 0) {
        BOOST_LOG_TRIVIAL(error) << "[controller] route subnets error";
        return outcome::failed;
    }
    BOOST_LOG_TRIVIAL(info) << "[controller] route subnets success";
    return outcome::added;
}

void agent_routes::remove()
{
    if (!routes_) {
        return;
    }
    BOOST_LOG_TRIVIAL(info) << "[controller] routes removing...";
    try {
        routes_.reset();
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "[controller] routes could not be removed: " << orvi::logging::escaped(e.what());
    }
    BOOST_LOG_TRIVIAL(info) << "[controller] routes removed";
}

} // namespace velmo::controller
