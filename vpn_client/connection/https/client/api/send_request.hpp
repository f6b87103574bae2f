#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/log/trivial.hpp>
#include <boost/system/error_code.hpp>

#include "shared/connection/http/url.hpp"
#include "vpn_client/connection/https/client/api/guarded.hpp"
#include "vpn_client/connection/https/client/api/request_message.hpp"
#include "vpn_client/connection/https/client/api/response_check.hpp"
#include "vpn_client/connection/https/client/api/sector.hpp"

namespace velmo::connection::https::client::api {

// Adds the API fields of the sector, sets the target to the url's path and
// hands the message to the frame, which adds User-Agent and Host and starts
// a session to the url's host and port. A transport failure (or a request
// that cannot be started) is logged under the tag and reported through
// report_failure().
template <typename Frame, typename OnResponse, typename ReportFailure>
void send_request(Frame& frame, const char* tag, const api_fields& names, const sector& origin,
                  const orvi::connection::http::url& target, request_message& message, OnResponse on_response,
                  ReportFailure report_failure)
{
    add_api_fields(message, names, origin.version, origin.application);
    message.target(target.path);
    auto on_error = [tag, report_failure](boost::system::error_code error) {
        guarded(tag, "error handler", [&] {
            BOOST_LOG_TRIVIAL(error) << tag << transport_failure(error);
            report_failure();
        });
    };
    try {
        frame.request(target.host, target.port, message, std::move(on_response), std::move(on_error));
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << tag << "request: " << e.what();
        report_failure();
    }
}

// The sector found for the key, or std::runtime_error "unknown sector '<key>'".
sector require_sector(std::optional<sector> found, const std::string& key);

} // namespace velmo::connection::https::client::api
