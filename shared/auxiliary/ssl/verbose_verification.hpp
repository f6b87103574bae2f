#pragma once

#include <string>
#include <utility>

#include <boost/asio/ssl/verify_context.hpp>
#include <boost/log/trivial.hpp>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "shared/logging/quoted.hpp"

namespace orvi::auxiliary::ssl {

// Verification callback that asks the wrapped verifier and logs every
// certificate it is asked about together with the verdict.
template <typename Verifier>
class verbose_verification {
public:
    explicit verbose_verification(Verifier verifier) : verifier_(std::move(verifier)) {}

    bool operator()(bool preverified, boost::asio::ssl::verify_context& context)
    {
        // One-line form of the subject, cut to its first 255 characters.
        std::string subject;
        if (X509* certificate = X509_STORE_CTX_get_current_cert(context.native_handle())) {
            if (char* text = X509_NAME_oneline(X509_get_subject_name(certificate), nullptr, 0)) {
                subject.assign(text);
                OPENSSL_free(text);
            }
        }
        if (subject.size() > 255) {
            subject.resize(255);
        }
        const bool verified = verifier_(preverified, context);
        BOOST_LOG_TRIVIAL(trace) << "[ssl_verification] Verifying: " << orvi::logging::quoted(subject);
        BOOST_LOG_TRIVIAL(trace) << "[ssl_verification] Verified: " << (verified ? 1 : 0);
        return verified;
    }

private:
    Verifier verifier_;
};

} // namespace orvi::auxiliary::ssl
