#pragma once

#include <utility>

#include <boost/asio/ssl/verify_context.hpp>
#include <boost/log/trivial.hpp>
#include <openssl/x509.h>

namespace orvi::auxiliary::ssl {

// Verification callback that asks the wrapped verifier and logs every
// certificate it is asked about together with the verdict.
template <typename Verifier>
class verbose_verification {
public:
    explicit verbose_verification(Verifier verifier) : verifier_(std::move(verifier)) {}

    bool operator()(bool preverified, boost::asio::ssl::verify_context& context)
    {
        char subject[256] = {};
        if (X509* certificate = X509_STORE_CTX_get_current_cert(context.native_handle())) {
            X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
        }
        const bool verified = verifier_(preverified, context);
        BOOST_LOG_TRIVIAL(trace) << "[ssl_verification] Verifying: " << subject;
        BOOST_LOG_TRIVIAL(trace) << "[ssl_verification] Verified: " << (verified ? 1 : 0);
        return verified;
    }

private:
    Verifier verifier_;
};

} // namespace orvi::auxiliary::ssl
