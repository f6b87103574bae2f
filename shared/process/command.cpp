#include "shared/process/command.hpp"

#include <future>
#include <memory>
#include <system_error>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/process/async_pipe.hpp>
#include <boost/process/exception.hpp>

#include "shared/platform/process.hpp"

namespace orvi::process {

namespace {

// Reads the pipe until its other end is gone; the whole text through the future.
std::future<std::string> read_all(boost::process::async_pipe& pipe)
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

command_result run_command(const std::string& command)
{
    boost::asio::io_context context;
    boost::process::async_pipe out_pipe(context);
    boost::process::async_pipe err_pipe(context);
    orvi::platform::child_process child(command, out_pipe, err_pipe);
    auto out_text = read_all(out_pipe);
    auto err_text = read_all(err_pipe);
    context.run();

    command_result result;
    result.exit_code = child.wait();
    result.std_out = out_text.get();
    result.std_err = err_text.get();
    return result;
}

} // namespace orvi::process
