#include "vpn_client/status/status.hpp"

#include <sstream>

#include <boost/log/trivial.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "shared/logging/quoted.hpp"

#include "vpn_client/controller/controller.hpp"

namespace velmo::status {

namespace {

using boost::property_tree::ptree;
using velmo::controller::controller_signal;

const char* const step_names[] = {
    "api.compatibility",
    "api.discovery",
    "api.agent_information",
    "api.openvpn_configuration",
    "stunnel.connection",
    "openvpn.connection",
    "route_table.add_route.lan",
    "route_table.add_route.subnets",
};

const char* const compatibility = step_names[0];
const char* const discovery = step_names[1];
const char* const agent_information = step_names[2];
const char* const openvpn_configuration = step_names[3];
const char* const stunnel = step_names[4];
const char* const openvpn = step_names[5];
const char* const route_lan = step_names[6];
const char* const route_subnets = step_names[7];

ptree leaf(const std::string& value)
{
    return ptree(value);
}

ptree step_status(code value)
{
    ptree node;
    node.push_back({"code", leaf(std::to_string(static_cast<int>(value)))});
    node.push_back({"message", leaf(code_message(value))});
    return node;
}

} // namespace

template <std::size_t N>
void status::subscribe_step(velmo::controller::controller& source, const char* step, code value)
{
    connections_.push_back(source.connect<N>([this, step, value] { set_step(step, value); }));
}

template <std::size_t N>
void status::subscribe_failure(velmo::controller::controller& source, const char* step)
{
    connections_.push_back(source.connect<N>([this, step](code value) {
        BOOST_LOG_TRIVIAL(error) << "[status] " << code_error_message(value);
        set_step(step, value);
    }));
}

status::status()
{
    auto& source = velmo::controller::controller::instance();

    // The token of the request is neither used nor stored.
    connections_.push_back(source.connect<controller_signal::active_request>(
        [this](const std::string&, const std::string& controller_id, const std::string& agent_id,
               const std::string& company_id) { set_connecting(controller_id, agent_id, company_id); }));
    connections_.push_back(source.connect<controller_signal::connected>([this] { set_status("connected"); }));
    connections_.push_back(source.connect<controller_signal::disconnected>([this] { set_idle(); }));
    subscribe_step<controller_signal::api_compatibility_success>(source, compatibility, code::success);
    subscribe_step<controller_signal::api_compatibility_failure>(source, compatibility, code::client_update_required);
    subscribe_step<controller_signal::api_discovery_pending>(source, discovery, code::pending);
    subscribe_step<controller_signal::api_discovery_success>(source, discovery, code::success);
    subscribe_failure<controller_signal::api_discovery_failure>(source, discovery);
    subscribe_step<controller_signal::api_agent_information_pending>(source, agent_information, code::pending);
    subscribe_step<controller_signal::api_agent_information_success>(source, agent_information, code::success);
    subscribe_failure<controller_signal::api_agent_information_failure>(source, agent_information);
    subscribe_step<controller_signal::api_openvpn_configuration_pending>(source, openvpn_configuration, code::pending);
    subscribe_step<controller_signal::api_openvpn_configuration_success>(source, openvpn_configuration, code::success);
    subscribe_failure<controller_signal::api_openvpn_configuration_failure>(source, openvpn_configuration);
    subscribe_step<controller_signal::stunnel_connection_not_applicable>(source, stunnel, code::not_applicable);
    subscribe_step<controller_signal::stunnel_connection_pending>(source, stunnel, code::pending);
    subscribe_step<controller_signal::stunnel_connection_active>(source, stunnel, code::active);
    subscribe_failure<controller_signal::stunnel_connection_failure>(source, stunnel);
    subscribe_step<controller_signal::openvpn_connection_pending>(source, openvpn, code::pending);
    subscribe_step<controller_signal::openvpn_connection_active>(source, openvpn, code::active);
    subscribe_failure<controller_signal::openvpn_connection_failure>(source, openvpn);
    subscribe_step<controller_signal::route_lan_not_applicable>(source, route_lan, code::not_applicable);
    subscribe_step<controller_signal::route_lan_success>(source, route_lan, code::success);
    subscribe_step<controller_signal::route_lan_failure>(source, route_lan, code::unknown_error);
    subscribe_step<controller_signal::route_subnets_not_applicable>(source, route_subnets, code::not_applicable);
    subscribe_step<controller_signal::route_subnets_success>(source, route_subnets, code::success);
    subscribe_step<controller_signal::route_subnets_failure>(source, route_subnets, code::unknown_error);

    {
        std::lock_guard<std::mutex> lock(mutex_);
        document_ = ptree();
    }
    set_idle();
}

status::~status()
{
    BOOST_LOG_TRIVIAL(trace) << "[status] ~status";
    // A slot already running on the controller thread would outlive a mere
    // disconnect: end the controller's work first.
    velmo::controller::controller::instance().stop();
    for (auto& connection : connections_) {
        connection.disconnect();
    }
}

bool status::is_idle() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return document_.get<std::string>("status", "") == "idle";
}

std::string status::to_json() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return json_;
}

const std::string& status::render_locked()
{
    std::ostringstream out;
    boost::property_tree::write_json(out, document_, false);
    json_ = out.str();
    return json_;
}

void status::set_status(const std::string& value)
{
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        document_.put_child("status", leaf(value));
        text = render_locked();
    }
    BOOST_LOG_TRIVIAL(trace) << "[status] status = " << value;
    publish(text);
}

void status::set_idle()
{
    set_status("idle");
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        set_active_request(ptree());
        text = render_locked();
    }
    publish(text);
}

void status::set_connecting(const std::string& controller_id, const std::string& agent_id,
                            const std::string& company_id)
{
    set_status("connecting");

    ptree steps;
    for (const char* name : step_names) {
        ptree step;
        step.push_back({"name", leaf(name)});
        step.push_back({"description", leaf("")});
        step.push_back({"status", step_status(code::unknown)});
        steps.push_back({"", step});
    }
    ptree request;
    request.push_back({"controllerId", leaf(controller_id)});
    request.push_back({"agentId", leaf(agent_id)});
    request.push_back({"companyId", leaf(company_id)});
    request.push_back({"steps", steps});

    std::string text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        set_active_request(request);
        text = render_locked();
    }
    BOOST_LOG_TRIVIAL(trace) << "[status] active request: controller id = " << orvi::logging::quoted(controller_id);
    BOOST_LOG_TRIVIAL(trace) << "[status] active request: agent id = " << orvi::logging::quoted(agent_id);
    BOOST_LOG_TRIVIAL(trace) << "[status] active request: company id = " << orvi::logging::quoted(company_id);
    publish(text);
}

void status::set_step(const std::string& name, code value)
{
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto request = document_.get_child_optional("activeRequest");
        if (!request) {
            return;
        }
        auto steps = request->get_child_optional("steps");
        if (!steps) {
            return;
        }
        for (auto& step : *steps) {
            if (step.second.get<std::string>("name", "") == name) {
                step.second.put_child("status", step_status(value));
            }
        }
        text = render_locked();
    }
    BOOST_LOG_TRIVIAL(trace) << "[status] active request: step: " << name << " = [" << static_cast<int>(value)
                             << "] " << code_message(value);
    publish(text);
}

// Caller holds mutex_.
void status::set_active_request(const ptree& request)
{
    document_.put_child("activeRequest", request);
}

void status::publish(const std::string& text)
{
    emit<0>(text);
}

} // namespace velmo::status
