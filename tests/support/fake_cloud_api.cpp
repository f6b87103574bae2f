#include "tests/support/fake_cloud_api.hpp"

namespace orvi::test {

namespace {

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string json_string(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

} // namespace

fake_cloud_api::fake_cloud_api(const certificate_files& identity, unsigned short port)
    : server_(identity, port)
{
    server_.set_handler([this](const recorded_request& request) { return respond(request); });
}

void fake_cloud_api::answer(resource which, canned_response response)
{
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.at(static_cast<std::size_t>(which)) = std::move(response);
}

void fake_cloud_api::restore(resource which)
{
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.at(static_cast<std::size_t>(which)).reset();
}

void fake_cloud_api::answer_configuration_with(std::function<canned_response(const recorded_request&)> maker)
{
    std::lock_guard<std::mutex> lock(mutex_);
    configuration_maker_ = std::move(maker);
}

std::string fake_cloud_api::base() const
{
    return "https://localhost:" + std::to_string(port());
}

std::string fake_cloud_api::tovra_discovery() const
{
    return "{\"links\":["
           "{\"rel\":\"self\",\"href\":\"" + base() + "/\"},"
           "{\"rel\":\"Agent\",\"href\":\"" + base() + "/api/agents/{publicId}\"},"
           "{\"rel\":\"UserConfiguration\",\"href\":\"" + base() +
           "/api/users/{publicId}/vpnconfig/{configType}?agentId={agentId}\"}"
           "]}";
}

std::string fake_cloud_api::v2_discovery() const
{
    return "{\"data\":["
           "{\"rel\":\"self\",\"href\":\"" + base() + "/\"},"
           "{\"rel\":\"MyUserVpnConfigList\",\"href\":\"" + base() + "/api/v2/users/me/vpn-configs\"}"
           "]}";
}

std::string fake_cloud_api::agent_information()
{
    return std::string("{\"data\":{") +
           "\"deviceId\":\"" + agent_id + "\",\"name\":\"Router 7\","
           "\"company\":{\"publicId\":\"" + company_id + "\",\"name\":\"Example Works\"},"
           "\"activeVpnSession\":{\"vpnAddress\":\"10.8.0.6\"},"
           "\"config\":{\"routerLan\":{\"network\":\"192.168.7.0\",\"netMask\":\"255.255.255.0\"},"
           "\"routerAddSubnets\":[{\"networkAddress\":\"172.16.0.0\",\"networkMask\":\"255.255.0.0\"}]}"
           "}}";
}

std::string fake_cloud_api::v2_configuration()
{
    return std::string("{\"data\":{") +
           "\"openvpnConfig\":" + json_string(openvpn_profile) + ","
           "\"agent\":{\"publicId\":\"" + agent_id + "\",\"name\":\"Router 7\","
           "\"activeVpnSession\":{\"rscServer\":{\"name\":\"rsc-eu-1\"},\"vpnAddress\":\"10.8.0.6\"},"
           "\"config\":{\"routerLan\":{\"network\":\"192.168.7.0\",\"netMask\":\"255.255.255.0\"},"
           "\"routerAdditionalSubnets\":[{\"networkAddress\":\"172.16.0.0\",\"networkMask\":\"255.255.0.0\"}]}},"
           "\"company\":{\"publicId\":\"" + company_id + "\",\"name\":\"Example Works\"}"
           "}}";
}

canned_response fake_cloud_api::respond(const recorded_request& request) const
{
    std::optional<resource> which;
    if (request.method == "GET" && request.target == "/") {
        which = resource::discovery;
    } else if (request.method == "GET" && starts_with(request.target, "/api/agents/")) {
        which = resource::agent_information;
    } else if (request.method == "POST" &&
               (starts_with(request.target, "/api/users/") || starts_with(request.target, "/api/v2/"))) {
        which = resource::openvpn_configuration;
    }
    if (!which) {
        return canned_response::with(404, "application/json", "{\"message\":\"no such resource\"}");
    }
    std::function<canned_response(const recorded_request&)> maker;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (const auto& fixed = answers_.at(static_cast<std::size_t>(*which))) {
            return *fixed;
        }
        if (*which == resource::openvpn_configuration) {
            maker = configuration_maker_;
        }
    }
    if (maker) {
        return maker(request);
    }
    const bool v2 = request.field("Api-Version").has_value();
    const std::string json = "application/json; charset=utf-8";
    switch (*which) {
    case resource::discovery:
        return canned_response::with(200, json, v2 ? v2_discovery() : tovra_discovery());
    case resource::agent_information:
        return canned_response::with(200, json, agent_information());
    case resource::openvpn_configuration:
        if (v2) {
            return canned_response::with(200, json, v2_configuration());
        }
        return canned_response::with(200, "application/x-openvpn-profile; charset=utf-8", openvpn_profile);
    }
    return canned_response::with(500, "", "");
}

} // namespace orvi::test
