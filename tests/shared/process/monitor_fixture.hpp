#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/filesystem.hpp>

#include "tests/support/process_census.hpp"
#include "tests/support/program_data.hpp"

namespace orvi::test {

// A fresh folder (its name holds a blank) set as ProgramFiles, and PATH set
// to the given text, for the object's lifetime.
class program_places {
public:
    explicit program_places(const std::optional<std::string>& path)
        : folder_(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("program files %%%%%%")),
          program_files_("ProgramFiles", folder_.string()),
          path_("PATH", path)
    {
        boost::filesystem::create_directories(folder_);
    }
    ~program_places()
    {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(folder_, ignored);
    }
    program_places(const program_places&) = delete;
    program_places& operator=(const program_places&) = delete;

    const boost::filesystem::path& folder() const { return folder_; }

    // Places a file (executable unless told otherwise) below the folder.
    boost::filesystem::path put(const boost::filesystem::path& relative, const std::string& text,
                                bool executable = true) const
    {
        const auto path = folder_ / relative;
        write_file(path, text);
        ::chmod(path.c_str(), executable ? 0755 : 0644);
        return path;
    }

    // Links a name below the folder to an existing program.
    boost::filesystem::path link(const boost::filesystem::path& relative, const boost::filesystem::path& target) const
    {
        const auto path = folder_ / relative;
        boost::filesystem::create_directories(path.parent_path());
        boost::filesystem::create_symlink(target, path);
        return path;
    }

private:
    boost::filesystem::path folder_;
    scoped_environment program_files_;
    scoped_environment path_;
};

// Debian's programs and the tools the launchers use, nothing else.
inline const std::string system_path = "/usr/sbin:/usr/bin:/sbin:/bin";

inline unsigned short free_udp_port()
{
    boost::asio::io_context context;
    boost::asio::ip::udp::socket socket(context, {boost::asio::ip::address_v4::loopback(), 0});
    return socket.local_endpoint().port();
}

inline unsigned short free_tcp_port()
{
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::address_v4::loopback(), 0});
    return acceptor.local_endpoint().port();
}

} // namespace orvi::test
