#pragma once

#include <mutex>
#include <string>

#include "shared/auxiliary/observable.hpp"
#include "shared/connection/http/rest/discovery.hpp"
#include "shared/connection/https/client/client.hpp"
#include "vpn_client/connection/https/client/api/request_message.hpp"
#include "vpn_client/connection/https/client/api/sector.hpp"
#include "vpn_client/connection/https/client/api/session.hpp"
#include "vpn_client/connection/https/client/api/v2/client_observers.hpp"

namespace velmo::connection::https::client::api::v2 {

// Client of the second-generation cloud API: the discovery document, then
// one request that trades an RSA public key for the OpenVPN configuration
// with the agent's and company's details. Answers only through the signals.
// The owner calls stop() before destroying it, and asks for the
// configuration only after discovery has answered.
class client : public orvi::connection::https::client::client<api::session>,
               public orvi::auxiliary::observable<client_observers> {
public:
    // Throws std::runtime_error "unknown sector '<key>'" for a key that is
    // not in this generation's sector table.
    explicit client(const std::string& sector_key);
    // Stops the worker first when the owner has not.
    ~client() override;

    void get_discovery();
    void get_openvpn_configuration(const std::string& token, const std::string& agent_id,
                                   const std::string& company_id, const std::string& network_layer,
                                   const std::string& transport_protocol, const std::string& rsa_public_key);

private:

    void on_discovery(const response_message& response);
    void on_openvpn_configuration(const response_message& response);

    api::sector sector_;
    std::mutex discovery_mutex_;
    orvi::connection::http::rest::discovery discovery_;
};

} // namespace velmo::connection::https::client::api::v2
