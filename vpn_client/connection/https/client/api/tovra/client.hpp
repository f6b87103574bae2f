#pragma once

#include <map>
#include <mutex>
#include <string>

#include "shared/auxiliary/observable.hpp"
#include "shared/connection/http/rest/discovery.hpp"
#include "shared/connection/https/client/client.hpp"
#include "vpn_client/connection/https/client/api/request_message.hpp"
#include "vpn_client/connection/https/client/api/sector.hpp"
#include "vpn_client/connection/https/client/api/session.hpp"
#include "vpn_client/connection/https/client/api/tovra/client_observers.hpp"

namespace velmo::connection::https::client::api::tovra {

// Client of the first-generation cloud API. Every request answers only
// through the signals: its pending signal, then one success or failure.
// The owner calls stop() before destroying it, and asks for the agent
// information or configuration only after discovery has answered.
class client : public orvi::connection::https::client::client<api::session>,
               public orvi::auxiliary::observable<client_observers> {
public:
    // Throws std::runtime_error "unknown sector '<key>'" for a key that is
    // not in this generation's sector table.
    explicit client(const std::string& sector_key);
    // Stops the worker first when the owner has not.
    ~client() override;

    void get_discovery();
    void get_agent_information(const std::string& token, const std::string& agent_id,
                               const std::string& company_id);
    void get_openvpn_configuration(const std::string& token, const std::string& agent_id,
                                   const std::string& company_id, const std::string& config_type,
                                   const std::string& protocol, const std::string& network_layer);

private:
    orvi::connection::http::url resolve(const std::string& rel, const std::map<std::string, std::string>& parameters);

    void on_discovery(const response_message& response);
    void on_agent_information(const response_message& response);
    void on_openvpn_configuration(const response_message& response);

    api::sector sector_;
    std::mutex discovery_mutex_;
    orvi::connection::http::rest::discovery discovery_;
};

} // namespace velmo::connection::https::client::api::tovra
