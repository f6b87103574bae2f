#include "shared/platform/trust_store.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include "tests/support/program_data.hpp"
#include "tests/support/test_ca.hpp"

namespace {

using orvi::platform::system_certificate_store;

int certificates_in(X509_STORE* store)
{
    int count = 0;
    auto* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) {
            ++count;
        }
    }
    return count;
}

// Subjects of the store's certificates, one line each.
std::string subjects_in(X509_STORE* store)
{
    std::string text;
    auto* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (auto* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
            char line[256];
            text += X509_NAME_oneline(X509_get_subject_name(certificate), line, sizeof(line));
            text += "\n";
        }
    }
    return text;
}

class trust_store_test : public ::testing::Test {
protected:
    // The two CA certificates as bundles of the same size: text outside the
    // certificate blocks is not read, and it evens the sizes.
    std::pair<std::string, std::string> same_size_bundles() const
    {
        auto first = orvi::test::read_file(ca_.ca_file());
        auto second = orvi::test::read_file(ca_.untrusted_ca_file());
        const auto size = std::max(first.size(), second.size());
        first.resize(size, '#');
        second.resize(size, '#');
        return {first, second};
    }

    orvi::test::test_ca ca_{orvi::test::test_ca::options{false, true}};
};

TEST_F(trust_store_test, root_store_is_the_bundle_read_now)
{
    const auto bundle = ca_.folder() / "bundle.pem";
    orvi::test::scoped_ssl_cert_file trusted(bundle);
    // A block that does not decode is skipped; the others are kept.
    orvi::test::write_file(bundle, orvi::test::read_file(ca_.ca_file()) +
                                       "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n" +
                                       orvi::test::read_file(ca_.untrusted_ca_file()));
    auto store = system_certificate_store(L"ROOT");
    ASSERT_TRUE(store);
    EXPECT_EQ(certificates_in(store.get()), 2);
    // The same bytes again: the store already decoded is shared.
    EXPECT_EQ(system_certificate_store(L"ROOT").get(), store.get());

    orvi::test::write_file(bundle, orvi::test::read_file(ca_.ca_file()));
    store = system_certificate_store(L"ROOT");
    ASSERT_TRUE(store);
    EXPECT_EQ(certificates_in(store.get()), 1);
}

// A bundle rewritten in place with the same size, within the same tick of
// the file clock, keeps its size and may keep its times: its bytes decide.
TEST_F(trust_store_test, bundle_rewritten_at_once_with_the_same_size_is_read_again)
{
    const auto bundle = ca_.folder() / "bundle.pem";
    orvi::test::scoped_ssl_cert_file trusted(bundle);
    const auto [first, second] = same_size_bundles();
    const auto subject = [](const boost::filesystem::path& pem) {
        orvi::test::scoped_ssl_cert_file one(pem);
        return subjects_in(system_certificate_store(L"ROOT").get());
    };
    const auto first_subject = subject(ca_.ca_file());
    const auto second_subject = subject(ca_.untrusted_ca_file());
    ASSERT_NE(first_subject, second_subject);

    for (int i = 0; i < 3; ++i) {
        orvi::test::write_file(bundle, first);
        EXPECT_EQ(subjects_in(system_certificate_store(L"ROOT").get()), first_subject);
        orvi::test::write_file(bundle, second);
        EXPECT_EQ(subjects_in(system_certificate_store(L"ROOT").get()), second_subject);
    }
}

// Once a version has settled it is not read again; a rewrite in place with
// the same size still shows in its times.
TEST_F(trust_store_test, settled_bundle_rewritten_with_the_same_size_is_read_again)
{
    const auto bundle = ca_.folder() / "bundle.pem";
    orvi::test::scoped_ssl_cert_file trusted(bundle);
    const auto [first, second] = same_size_bundles();
    orvi::test::write_file(bundle, first);
    // Written an hour ago as far as its modification time tells, so that the
    // rewrite below moves it whatever the tick of the file clock.
    boost::filesystem::last_write_time(bundle, std::time(nullptr) - 3600);
    const auto first_subject = subjects_in(system_certificate_store(L"ROOT").get());
    // Past the settling time, whole seconds of the file clock included.
    const auto later = std::chrono::system_clock::now() + std::chrono::seconds(4);
    auto store = system_certificate_store(L"ROOT", later);
    EXPECT_EQ(subjects_in(store.get()), first_subject);
    EXPECT_EQ(system_certificate_store(L"ROOT", later).get(), store.get());

    orvi::test::write_file(bundle, second);
    EXPECT_NE(subjects_in(system_certificate_store(L"ROOT", later).get()), first_subject);
}

TEST_F(trust_store_test, unopenable_store_gives_nothing)
{
    orvi::test::scoped_ssl_cert_file missing(ca_.folder() / "missing.pem");
    EXPECT_FALSE(system_certificate_store(L"ROOT"));
    orvi::test::scoped_ssl_cert_file trusted(ca_.ca_file());
    EXPECT_FALSE(system_certificate_store(L"NO SUCH STORE"));
}

} // namespace
