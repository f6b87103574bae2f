#pragma once

#include <utility>

namespace orvi::logging {

// Which lines outside input causes: while an outside_input scope lives, the
// lines its thread logs are counted against the log budget of outside input
// (line_budget), whatever they say. A scope is opened where work on behalf
// of a client or the cloud is dispatched: the threads that serve clients and
// talk to the cloud, and every handler posted from such work (carried). An
// own_state scope inside it marks velmod's own work again (children, routes),
// whose warnings and errors no client's flood may hold back.
class outside_input {
public:
    outside_input() : previous_(set(true)) {}
    ~outside_input() { set(previous_); }
    outside_input(const outside_input&) = delete;
    outside_input& operator=(const outside_input&) = delete;

    // True when this thread's lines are counted against the budget now.
    static bool active();

    // handler, to run later with the attribution that holds now.
    template <typename Handler>
    static auto carried(Handler handler)
    {
        return [attributed = active(), handler = std::move(handler)](auto&&... arguments) mutable {
            const bool previous = set(attributed);
            struct restore {
                bool value;
                ~restore() { set(value); }
            } restored{previous};
            return handler(std::forward<decltype(arguments)>(arguments)...);
        };
    }

private:
    friend class own_state;
    // Sets this thread's attribution; returns the one before.
    static bool set(bool attributed);

    bool previous_;
};

// Lines of velmod's own state, even amid work on behalf of outside input.
class own_state {
public:
    own_state() : previous_(outside_input::set(false)) {}
    ~own_state() { outside_input::set(previous_); }
    own_state(const own_state&) = delete;
    own_state& operator=(const own_state&) = delete;

private:
    bool previous_;
};

} // namespace orvi::logging
