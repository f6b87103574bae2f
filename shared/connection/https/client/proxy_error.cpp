#include "shared/connection/https/client/proxy_error.hpp"

#include <string>

namespace orvi::connection::https::client {

namespace {

class proxy_error_category : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "proxy"; }
    std::string message(int status) const override
    {
        return "tunnel refused with status " + std::to_string(status);
    }
};

} // namespace

const boost::system::error_category& proxy_category()
{
    static const proxy_error_category category;
    return category;
}

boost::system::error_code make_proxy_error(unsigned status)
{
    return {static_cast<int>(status), proxy_category()};
}

} // namespace orvi::connection::https::client
