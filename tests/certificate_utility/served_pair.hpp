#pragma once

// velmod serving the pair that the utility generated beside it, on the fixed
// port 9250 of a private network namespace, for the browser tests.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/certificate_utility/utility_fixture.hpp"
#include "tests/support/network_namespace.hpp"
#include "tests/support/tls_probe.hpp"

namespace utility_test {

class served_pair : public utility {
protected:
    void SetUp() override
    {
        ASSERT_EQ(orvi::test::enter_private_network_namespace(), "");
        utility::SetUp();
        // Debug lines name every request that got past TLS.
        configure(R"({"log":{"severity_level":"debug"}})");
    }

    void TearDown() override
    {
        velmod_.reset();
        utility::TearDown();
    }

    // Generates the pair beside the utility (and so beside velmod) and starts velmod.
    void generate_and_serve()
    {
        ASSERT_EQ(run({"--generate"}).exit_code, 0);
        serve();
    }

    void serve()
    {
        orvi::test::copy_program(ORVI_VELMOD, bin() / "velmod");
        orvi::test::program_options options;
        options.arguments = {(bin() / "velmod").string()};
        options.working_directory = bin();
        velmod_.emplace(options);
        ASSERT_TRUE(velmod_->started());
        ASSERT_EQ(orvi::test::wait_for_peer_certificate(9250, std::chrono::seconds(20)),
                  orvi::test::certificate_of_file(bin() / "ssl_cert.pem"));
    }

    // An NSS certificate database in folder holding the generated certificate
    // with the trust flags given ("C,," a root, "P,," a trusted server).
    void trust_in_database(const fs::path& folder, const std::string& flags)
    {
        fs::create_directories(folder);
        const std::string database = "sql:" + folder.string();
        const std::vector<std::vector<std::string>> commands = {
            {"/usr/bin/certutil", "-N", "-d", database, "--empty-password"},
            {"/usr/bin/certutil", "-A", "-d", database, "-n", "velmod", "-t", flags, "-i",
             (bin() / "ssl_cert.pem").string()},
        };
        for (const auto& command : commands) {
            orvi::test::program_options options;
            options.arguments = command;
            const auto result = orvi::test::run_program(options, true);
            ASSERT_EQ(result.exit_code, 0) << result.out;
        }
    }

    // velmod's log so far.
    std::string velmod_log() const
    {
        std::string text;
        boost::system::error_code error;
        for (fs::directory_iterator it(program_data_.data_directory() / "Logs", error), end; !error && it != end;
             it.increment(error)) {
            text += orvi::test::read_file(it->path());
        }
        return text;
    }

    std::optional<orvi::test::background_program> velmod_;
};

} // namespace utility_test
