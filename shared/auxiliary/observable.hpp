#pragma once

#include <cstddef>
#include <exception>
#include <tuple>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/log/trivial.hpp>
#include <boost/signals2/signal.hpp>

#include "shared/logging/outside_input.hpp"

namespace orvi::auxiliary {

// Base of a component that announces its events through a bundle of signals.
// Obs is a tuple of boost::signals2::signal (or a type derived from one);
// a signal is addressed by its index.
template <typename Obs>
class observable {
public:
    // The slot runs on the emitting thread, inside the emission.
    template <std::size_t N, typename Slot>
    boost::signals2::connection connect(Slot&& slot)
    {
        return std::get<N>(observers_).connect(std::forward<Slot>(slot));
    }

    // The slot runs later on a thread that runs context, with copies of the
    // emitted arguments, its lines counted as outside input's when the
    // emission's are (a cloud answer's). The context must outlive the
    // connection.
    template <std::size_t N, typename Slot>
    boost::signals2::connection connect(boost::asio::io_context& context, Slot slot)
    {
        return std::get<N>(observers_).connect(
            [&context, slot = std::move(slot)](auto... args) {
                boost::asio::post(context, logging::outside_input::carried([slot, args...]() mutable {
                    try {
                        slot(args...);
                    } catch (const std::exception& e) {
                        BOOST_LOG_TRIVIAL(error) << "[observable] posted slot failed: " << e.what();
                    } catch (...) {
                        BOOST_LOG_TRIVIAL(error) << "[observable] posted slot failed";
                    }
                }));
            });
    }

protected:
    template <std::size_t N, typename... Args>
    void emit(Args&&... args)
    {
        std::get<N>(observers_)(std::forward<Args>(args)...);
    }

    template <std::size_t N>
    auto& signal()
    {
        return std::get<N>(observers_);
    }

private:
    Obs observers_;
};

} // namespace orvi::auxiliary
