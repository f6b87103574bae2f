#include "tests/support/controller_access.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include <boost/asio/post.hpp>

namespace orvi::test {

void run_on_controller(std::function<void()> work)
{
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    auto& context = velmo::controller::testing_access::context(velmo::controller::controller::instance());
    boost::asio::post(context, [done, work = std::move(work)] {
        try {
            work();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        throw std::runtime_error("controller thread did not run the work in time");
    }
    result.get();
}

} // namespace orvi::test
