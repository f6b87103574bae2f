#include "shared/auxiliary/ssl/verbose_verification.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace {

using orvi::auxiliary::ssl::verbose_verification;
using severity = boost::log::trivial::severity_level;

// Passes OpenSSL's verdict on, or overrules it, and counts its calls.
struct stub_verifier {
    int verdict; // -1: pass the preverified flag on
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    bool operator()(bool preverified, boost::asio::ssl::verify_context&) const
    {
        ++*calls;
        return verdict < 0 ? preverified : verdict == 1;
    }
};

struct verification_case {
    const char* name;
    bool preverified;
    int verdict;
    std::string common_name;
    std::string organisation;
    bool expected;
};

void PrintTo(const verification_case& param, std::ostream* out)
{
    *out << param.name;
}

class verbose_verification_test : public ::testing::TestWithParam<verification_case> {};

TEST_P(verbose_verification_test, logs_subject_and_verdict_and_returns_the_verdict)
{
    const auto& param = GetParam();
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(param.common_name.c_str()),
                               -1, -1, 0);
    if (!param.organisation.empty()) {
        for (int i = 0; i < 4; ++i) {
            X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(param.organisation.c_str()), -1, -1, 0);
        }
    }
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    ASSERT_EQ(X509_STORE_CTX_init(context.get(), store.get(), certificate.get(), nullptr), 1);
    X509_STORE_CTX_set_current_cert(context.get(), certificate.get());
    boost::asio::ssl::verify_context verify(context.get());

    char full[1024] = {};
    X509_NAME_oneline(name, full, sizeof full);
    const std::string subject = std::string(full).substr(0, 255);

    orvi::test::log_capture log;
    stub_verifier verifier{param.verdict};
    verbose_verification<stub_verifier> callback(verifier);
    EXPECT_EQ(callback(param.preverified, verify), param.expected);
    EXPECT_EQ(*verifier.calls, 1);

    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].severity, severity::trace);
    EXPECT_EQ(records[0].message, "[ssl_verification] Verifying: " + subject);
    EXPECT_EQ(records[1].severity, severity::trace);
    EXPECT_EQ(records[1].message, std::string("[ssl_verification] Verified: ") + (param.expected ? "1" : "0"));
}

INSTANTIATE_TEST_SUITE_P(
    cases, verbose_verification_test,
    ::testing::Values(verification_case{"accepted", true, -1, "localhost", "", true},
                      verification_case{"rejected_by_openssl", false, -1, "localhost", "", false},
                      verification_case{"rejected_by_verifier", true, 0, "api.example.test", "", false},
                      verification_case{"long_subject_cut", true, -1, "localhost", std::string(60, 'u'), true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
