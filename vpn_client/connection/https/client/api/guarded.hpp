#pragma once

#include <exception>

#include <boost/log/trivial.hpp>

namespace velmo::connection::https::client::api {

// Runs the work; an exception it lets out (a slot that throws, lack of
// memory) is logged under the tag and goes no further.
template <typename Work>
void guarded(const char* tag, const char* what, Work&& work)
{
    try {
        work();
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << tag << what << ": " << e.what();
    } catch (...) {
        BOOST_LOG_TRIVIAL(error) << tag << what << ": unknown exception";
    }
}

} // namespace velmo::connection::https::client::api
