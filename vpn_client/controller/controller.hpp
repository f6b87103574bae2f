#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/log/trivial.hpp>
#include <boost/thread/thread.hpp>

#include "shared/auxiliary/observable.hpp"
#include "shared/auxiliary/singleton.hpp"
#include "shared/process/openvpn/monitor.hpp"
#include "shared/process/stunnel/monitor.hpp"
#include "vpn_client/connection/https/client/api/tovra/agent_information.hpp"
#include "vpn_client/connection/https/client/api/tovra/client.hpp"
#include "vpn_client/connection/https/client/api/v2/client.hpp"
#include "vpn_client/connection/https/client/api/v2/vpn_config.hpp"
#include "vpn_client/controller/agent_routes.hpp"
#include "vpn_client/controller/controller_observers.hpp"
#include "vpn_client/controller/management_login.hpp"
#include "vpn_client/controller/openvpn_profile.hpp"
#include "vpn_client/controller/request_queue.hpp"

namespace velmo::controller {

class key_pair_pool;

// The connection controller. Its work runs on its own thread, which runs the
// controller's I/O context from construction to destruction: every public
// operation posts onto that context, every handler of a client's or a
// monitor's signal is posted there too, and every signal is emitted there.
// The connection state is touched by that thread alone.
//
// Each step of a connection has a file of its own: cloud_steps.cpp (the
// cloud's requests), profile_steps.cpp (the profile checked, stored and
// handed on by connection type), stunnel_step.cpp, openvpn_step.cpp and
// route_steps.cpp; the work inside a step is done by the classes and
// functions those files use.
class controller : public orvi::auxiliary::singleton<controller>,
                   public orvi::auxiliary::observable<controller_observers> {
public:
    // Subscribing to the signals by index.
    using orvi::auxiliary::observable<controller_observers>::connect;

    // Queues the connect sequence and returns at once. At most one connect
    // waits: a newer one takes the place of one that has not started.
    void connect(const std::string& token, const std::string& sector, const std::string& api_version,
                 const std::string& controller_id, const std::string& agent_id, const std::string& company_id);

    // Queues the disconnect sequence and returns at once. A connect that has
    // not started is dropped; with two disconnects waiting already, nothing
    // more is queued.
    void disconnect();

    // Runs work on the controller thread ahead of every request made after
    // this call returns; work not started when the controller stops is
    // dropped.
    void run_first(std::function<void()> work);

    // How many disconnects wait at most.
    static constexpr std::size_t waiting_disconnects = request_queue::waiting_disconnects;

    // Ends the controller thread: the running handler finishes, queued work is
    // dropped. Called before objects the handlers use are destroyed; calling
    // it again does nothing.
    void stop();

private:
    friend class orvi::auxiliary::singleton<controller>;
    friend struct testing_access;

    using tovra_client = velmo::connection::https::client::api::tovra::client;
    using api_v2_client = velmo::connection::https::client::api::v2::client;
    using agent_information = velmo::connection::https::client::api::tovra::agent_information;
    using vpn_config = velmo::connection::https::client::api::v2::vpn_config;

    controller();
    ~controller() override;

    void run();
    // Every failure path: the connection is over, a disconnect is queued.
    void end_connection();
    // Posts the disconnect sequence, behind whatever was posted before.
    void queue_disconnect();
    // Runs the oldest waiting request; one is posted for each request that
    // waits.
    void run_next_request();

    // Subscribes handler to signal N of source through the controller's
    // context. The handler runs only while the connection that subscribed it
    // is the current one.
    template <std::size_t N, typename Source, typename Handler>
    void subscribe(Source& source, Handler handler);
    // Subscribes to signal N of source (a step's pending signal): the line
    // logged at debug, then the controller's signal Pending.
    template <std::size_t N, std::size_t Pending, typename Source>
    void subscribe_pending(Source& source, const std::string& line);

    // Connect sequence.
    void do_connect(const connect_request& request);

    // Cloud request steps.
    // Starts the chain of requests of the connect's API version.
    void request_from_cloud(const connect_request& request);
    // The client of the connection's API in place of the one before, which
    // is stopped; nothing (with the failure signalled) when it cannot be made.
    template <typename Client>
    Client* start_client(std::unique_ptr<Client>& slot, const std::string& sector, const char* name);
    // A request's pending signal logged at debug and passed on as Pending,
    // its success handed to on_success, its failure passed on as Failure and
    // taking the connection down.
    template <std::size_t RequestPending, std::size_t RequestSuccess, std::size_t RequestFailure, std::size_t Pending,
              std::size_t Failure, typename Client, typename Handler>
    void subscribe_request(Client& client, const std::string& pending_line, Handler on_success);
    // The discovery of either API; next runs once it is received.
    template <typename Signal, typename Client, typename Next>
    void request_discovery(Client& client, const char* api, Next next);
    void tovra_get_agent_information(const connect_request& request);
    void tovra_get_openvpn_configuration(const connect_request& request);
    void api_v2_get_openvpn_configuration(const connect_request& request);
    void tovra_agent_information_received(const agent_information& information, const connect_request& request);

    // Profile steps.
    void tovra_openvpn_configuration_received(const std::string& configuration, const std::string& connection_type);
    void api_v2_openvpn_configuration_received(const vpn_config& config, const std::string& connection_type,
                                               const std::string& private_key);
    // Nothing (with an error line, the failure 332 and a disconnect queued)
    // when the cloud's profile holds a directive OpenVPN must not get.
    std::optional<openvpn_profile> profile_allowed(const std::string& profile);
    void dispatch_by_connection_type(openvpn_profile profile, const std::string& connection_type);
    // The error line naming the fault's line and directive, and the failure 332.
    void refuse_profile(const profile_fault& fault);
    // Writes the profile's text, settled for this system's OpenVPN, once it
    // reads back as the profile; false (refused) when it does not.
    bool store_profile(openvpn_profile profile);

    // stunnel step.
    bool stunnel_rewrite_configuration(openvpn_profile profile);
    void stunnel_apply_configuration();
    void stunnel_active();
    void stunnel_failure(velmo::status::code code);

    // OpenVPN step.
    void openvpn_apply_configuration();
    void openvpn_process_active();
    void openvpn_connection_active();
    void openvpn_failure(velmo::status::code code);

    // Route steps and the end of the sequence.
    // Signals the outcome of a route step; false when it failed and the
    // connection is taken down.
    template <std::size_t NotApplicable, std::size_t Success, std::size_t Failure>
    bool route_step(agent_routes::outcome outcome);
    void route_lan();
    void route_subnets();
    void agent_connected();
    void do_disconnect();
    // The disconnect's part that ends what velmod set up: routes, OpenVPN, stunnel.
    void end_children_and_routes();
    void agent_disconnected();

    agent_information agent_;
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    boost::thread thread_;
    std::unique_ptr<tovra_client> tovra_client_;
    std::unique_ptr<api_v2_client> api_v2_client_;
    std::unique_ptr<orvi::process::stunnel::monitor> stunnel_monitor_;
    std::unique_ptr<orvi::process::openvpn::monitor> openvpn_monitor_;
    management_login management_;
    std::uint16_t management_port_ = 0;
    std::string management_password_;
    bool termination_requested_ = false;
    agent_routes routes_;
    // Size of the key pair of an API v2 connection (tests set one the
    // library refuses).
    int rsa_key_bits_ = 2048;
    // API v2 key pairs of that size made ahead of time, on a thread of its
    // own that stop() ends.
    std::unique_ptr<key_pair_pool> key_pool_;
    // Number of the current connection: every connect and every disconnect
    // that runs starts a new one, so signals of an ended one are dropped.
    std::uint64_t generation_ = 0;
    // Requests of the public operations not started yet.
    request_queue requests_;
};

template <std::size_t N, typename Source, typename Handler>
void controller::subscribe(Source& source, Handler handler)
{
    source.template connect<N>(context_, [this, generation = generation_, handler](auto... arguments) {
        if (generation != generation_) {
            BOOST_LOG_TRIVIAL(debug) << "[controller] signal of an ended connection dropped";
            return;
        }
        handler(arguments...);
    });
}

template <std::size_t N, std::size_t Pending, typename Source>
void controller::subscribe_pending(Source& source, const std::string& line)
{
    subscribe<N>(source, [this, line] {
        BOOST_LOG_TRIVIAL(debug) << line;
        emit<Pending>();
    });
}

} // namespace velmo::controller
