#include "shared/platform/trust_store.hpp"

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

class trust_store_test : public ::testing::Test {
protected:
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

TEST_F(trust_store_test, unopenable_store_gives_nothing)
{
    orvi::test::scoped_ssl_cert_file missing(ca_.folder() / "missing.pem");
    EXPECT_FALSE(system_certificate_store(L"ROOT"));
    orvi::test::scoped_ssl_cert_file trusted(ca_.ca_file());
    EXPECT_FALSE(system_certificate_store(L"NO SUCH STORE"));
}

} // namespace
