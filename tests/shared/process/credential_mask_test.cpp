#include "shared/process/credential_mask.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(credential_mask, hides_what_follows_a_credential_marker)
{
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"2024-05-01 Send to HTTP proxy: 'Proxy-Authorization: Basic YWxpY2U6c2VjcmV0'",
         "2024-05-01 Send to HTTP proxy: 'Proxy-Authorization: ********"},
        {"LOG7[0]:  -> proxy-authorization: basic YWxpY2U6c2VjcmV0", "LOG7[0]:  -> proxy-authorization: ********"},
        {"Master Encrypt (cipher): 9e8f7a6b5c4d", "Master Encrypt ********"},
        {"Master Decrypt (hmac): 0011223344", "Master Decrypt ********"},
        {"Outgoing Static Key Encryption: CIPHER KEY: 2c4b99", "Outgoing Static Key Encryption: CIPHER KEY: ********"},
        {"Incoming Data Channel: HMAC KEY: 77aa", "Incoming Data Channel: HMAC KEY: ********"},
        {"PUSH: Received control message: 'PUSH_REPLY,route-gateway 10.8.0.1,auth-token SESS_ID_abc'",
         "PUSH: Received control message: 'PUSH_REPLY,route-gateway 10.8.0.1,auth-token ********"},
        {"2026-12-16 06:04:06 us=396632 ENCRYPT FROM: 4500 0054 0000 4000",
         "2026-12-16 06:04:06 us=396632 ENCRYPT FROM: ********"},
        {"DECRYPT TO: 4500 0054 2a7e 0000", "DECRYPT TO: ********"},
        {"ENCRYPT TO: 4800 0000 9a41", "ENCRYPT TO: 4800 0000 9a41"},
        {"protocolPassword = hunter2", "protocolPassword = ********"},
        {"Initialization Sequence Completed", "Initialization Sequence Completed"},
        {"Attempting Basic Proxy-Authorization", "Attempting Basic Proxy-Authorization********"},
        {"", ""},
    };
    for (const auto& [line, expected] : rows) {
        EXPECT_EQ(orvi::process::masked_credentials(line), expected) << line;
    }
}

} // namespace
