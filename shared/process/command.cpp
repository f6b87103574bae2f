#include "shared/process/command.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <memory>
#include <system_error>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/process/exception.hpp>

#include "shared/platform/process.hpp"

namespace orvi::process {

namespace {

// Reads the pipe until its other end is gone; the whole text through the future.
std::future<std::string> read_all(orvi::platform::output_pipe::reader_type& pipe)
{
    struct reading {
        std::string text;
        std::promise<std::string> done;
    };
    auto state = std::make_shared<reading>();
    auto text = state->done.get_future();
    boost::asio::async_read(pipe, boost::asio::dynamic_buffer(state->text),
                            [state](const boost::system::error_code& error, std::size_t) {
                                if (!error || error == boost::asio::error::eof ||
                                    error == boost::asio::error::broken_pipe) {
                                    state->done.set_value(std::move(state->text));
                                } else {
                                    state->done.set_exception(std::make_exception_ptr(
                                        boost::process::process_error(std::error_code(error), "pipe read failed")));
                                }
                            });
    return text;
}

} // namespace

namespace {

command_result run(const std::string& command, std::optional<std::chrono::milliseconds> limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    boost::asio::io_context context;
    orvi::platform::output_pipe out_pipe(context);
    orvi::platform::output_pipe err_pipe(context);
    orvi::platform::child_process child(command, out_pipe, err_pipe);
    auto out_text = read_all(out_pipe.reader());
    auto err_text = read_all(err_pipe.reader());
    if (!limit) {
        context.run();
    } else {
        context.run_until(deadline);
        bool in_time = context.stopped();
        // Both streams ended: the child is ending.
        while (in_time && !child.try_wait()) {
            in_time = std::chrono::steady_clock::now() < deadline;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!in_time) {
            child.terminate();
            child.wait();
            // Something outside the group may still hold the write ends.
            boost::system::error_code ignored;
            out_pipe.reader().close(ignored);
            err_pipe.reader().close(ignored);
            context.restart();
            context.run();
            throw std::system_error(std::make_error_code(std::errc::timed_out),
                                    "ended after " + std::to_string(limit->count()) + " ms without an answer");
        }
    }

    command_result result;
    result.exit_code = child.wait();
    result.std_out = out_text.get();
    result.std_err = err_text.get();
    return result;
}

} // namespace

command_result run_command(const std::string& command)
{
    return run(command, std::nullopt);
}

command_result run_command(const std::string& command, std::chrono::milliseconds limit)
{
    return run(command, limit);
}

} // namespace orvi::process
