#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/https_test_server.hpp"

namespace orvi::test {

// The cloud API of both generations on top of https_test_server:
//   GET  /                    discovery ("links" document; "data" document
//                             when the request carries Api-Version)
//   GET  /api/agents/<id>...  agent information (first generation)
//   POST /api/users/...       OpenVPN profile (first generation)
//   POST /api/v2/...          VPN configuration document (API v2)
// Every resource answers well until told otherwise with answer().
class fake_cloud_api {
public:
    enum class resource { discovery, agent_information, openvpn_configuration };

    static constexpr const char* agent_id = "AgPub1cId042";
    static constexpr const char* company_id = "CoPub1cId777";
    static constexpr const char* token = "tok.SECRET-bearer-value";
    static constexpr const char* openvpn_profile = "client\ndev tap\nproto tcp-client\nremote vpn.example.invalid 1194\n";

    explicit fake_cloud_api(const certificate_files& identity, unsigned short port = 0);

    unsigned short port() const { return server_.port(); }
    https_test_server& server() { return server_; }
    std::vector<recorded_request> requests() const { return server_.requests(); }
    bool wait_for_requests(std::size_t count) const { return server_.wait_for_requests(count); }

    // Every later request for the resource gets this answer.
    void answer(resource which, canned_response response);
    // Back to the good answer.
    void restore(resource which);
    // Every later OpenVPN-configuration request is answered by maker (on the
    // server thread), as a cloud that issues a certificate would.
    void answer_configuration_with(std::function<canned_response(const recorded_request&)> maker);

    // "https://localhost:<port>"
    std::string base() const;
    // The good documents this server answers with.
    std::string tovra_discovery() const;
    std::string v2_discovery() const;
    static std::string agent_information();
    static std::string v2_configuration();

private:
    canned_response respond(const recorded_request& request) const;

    mutable std::mutex mutex_;
    std::array<std::optional<canned_response>, 3> answers_;
    std::function<canned_response(const recorded_request&)> configuration_maker_;
    https_test_server server_;
};

} // namespace orvi::test
