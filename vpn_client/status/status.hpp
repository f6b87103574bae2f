#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include "shared/auxiliary/observable.hpp"
#include "shared/auxiliary/singleton.hpp"
#include "vpn_client/status/code.hpp"

namespace velmo::controller {
class controller;
}

namespace velmo::status {

// 0 status_changed: the whole document as JSON text, after every change.
using status_observers = std::tuple<boost::signals2::signal<void(std::string)>>;

// The connection status document: idle, connecting or connected, with the
// active request and the state of its eight steps. Driven by the controller's
// signals; read from any thread.
class status : public orvi::auxiliary::singleton<status>, public orvi::auxiliary::observable<status_observers> {
public:
    bool is_idle() const;
    std::string to_json() const;

private:
    friend class orvi::auxiliary::singleton<status>;

    status();
    ~status() override;

    template <std::size_t N>
    void subscribe_step(velmo::controller::controller& source, const char* step, code value);
    template <std::size_t N>
    void subscribe_failure(velmo::controller::controller& source, const char* step);

    void set_status(const std::string& value);
    void set_idle();
    void set_connecting(const std::string& controller_id, const std::string& agent_id,
                        const std::string& company_id);
    void set_step(const std::string& name, code value);
    void set_active_request(const boost::property_tree::ptree& request);
    void publish(const std::string& text);
    // The document's JSON text, kept for the readers until the next change.
    const std::string& render_locked();

    mutable std::mutex mutex_; // guards document_ and json_; never held while emitting
    boost::property_tree::ptree document_;
    std::string json_;
    std::vector<boost::signals2::connection> connections_;
};

} // namespace velmo::status
