// Client assertions as the loopback token endpoint receives them, verified as a server would; what
// cannot authenticate is refused before anything is sent.
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <chrono>
#include <set>

#include <tervala/ClientKey.hpp>
#include <tervala/OAuthContext.hpp>

#include "jose/Jws.hpp"
#include "platform/Base64.hpp"
#include "support/OAuthProbe.hpp"
#include "support/TokenEndpoint.hpp"

namespace tervala {
namespace {

using nlohmann::json;
const std::string macSecret(32, 's');  // the shortest HS256 key there may be

jose::PkeyHandle generated(const std::string& kind) {
  return jose::PkeyHandle(kind == "RSA"       ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048})
                          : kind == "Ed25519" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                              : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kind.c_str()));
}

// The PEM text of the key's private half or of its public half.
std::string pemOf(EVP_PKEY* key, bool publicHalf) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(publicHalf ? PEM_write_bio_PUBKEY(bio.get(), key)
                       : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
            1);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<std::size_t>(length)};
}

// Whether the assertion's signature holds: under the public half of `key`, or else as an HS256 MAC.
bool signatureHolds(const std::string& token, EVP_PKEY* key) {
  if (key != nullptr) {
    const auto pem = pemOf(key, true);
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), -1), BIO_free);
    const auto publicKey =
        jose::Jwk::fromKey(jose::PkeyHandle(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)));
    return std::holds_alternative<jose::VerifiedJws>(
        jose::verifyCompact(token, std::get<jose::Jwk>(publicKey)));
  }
  std::array<unsigned char, 32> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), macSecret.data(), static_cast<int>(macSecret.size()),
       reinterpret_cast<const unsigned char*>(token.data()), token.rfind('.'), mac.data(), &length);
  return token.substr(token.rfind('.') + 1) == platform::view(platform::encodeBase64Url(mac));
}

json segment(const std::string& token, bool claims) {
  const std::size_t from = claims ? token.find('.') + 1 : 0;
  const auto bytes =
      platform::decodeBase64Url(std::string_view(token).substr(from, token.find('.', from) - from));
  return bytes ? json::parse(bytes->begin(), bytes->end(), nullptr, false) : json();
}

struct AssertionCase {
  const char* name;
  const char* key;  // the kind of key, or nullptr for client_secret_jwt
  const char* algorithm;
  std::optional<std::string> keyId = std::nullopt;
  ClientKey::RsaSignature rsa = ClientKey::RsaSignature::rs256;
  std::optional<std::string> issuer = std::nullopt;  // the audience the host sets
  // Present: a JWT bearer grant for this subject ("" for the client id) instead of an assertion
  // authenticating a client-credentials grant.
  std::optional<std::string> bearerSubject = std::nullopt;
  friend std::ostream& operator<<(std::ostream& out, const AssertionCase& row) { return out << row.name; }
};

class ClientAssertion : public ::testing::TestWithParam<AssertionCase> {
 protected:
  void SetUp() override { test::resetSharedContext(); }
  void TearDown() override { test::resetSharedContext(); }
  OAuthContext& context = OAuthContext::sharedInstance();
  test::TokenEndpoint endpoint;
};

TEST_P(ClientAssertion, TheServerVerifiesAFreshAssertionPerRequestAndSeesNoSecret) {
  const auto& row = GetParam();
  const auto key = row.key != nullptr ? generated(row.key) : nullptr;
  const bool bearer = row.bearerSubject.has_value();
  context.clientAuthentication = bearer ? ClientAuthentication::form
                                 : key  ? ClientAuthentication::privateKeyJwt
                                        : ClientAuthentication::clientSecretJwt;
  context.clientSecret = key ? (bearer ? "" : "a secret private_key_jwt never sends") : macSecret;
  if (key) {
    const auto loaded = ClientKey::fromPem(pemOf(key.get(), false), row.keyId, row.rsa);
    ASSERT_TRUE(loaded) << loaded.reason();
    context.setClientKey(*loaded);
  }
  context.setClientAssertionAudience(row.issuer);
  const test::DebugCapture capture;
  for (int request = 0; request < 2; ++request) {
    const auto result =
        bearer ? context.getJwtBearerToken(endpoint.url(), "app", *row.bearerSubject, OAuthContext::Params{})
               : context.getClientAccessToken(endpoint.url(), "app");
    ASSERT_FALSE(result->hasError()) << result->errorDescription().value_or("");
  }
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::set<std::string> jtis;
  for (const auto& request : endpoint.requests()) {
    EXPECT_EQ(request.field("client_id"), "app");
    EXPECT_EQ(request.field(bearer ? "grant_type" : "client_assertion_type"),
              bearer ? "urn:ietf:params:oauth:grant-type:jwt-bearer"
                     : "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
    EXPECT_FALSE(request.field("client_secret") || request.header("Authorization"));
    const auto assertion = request.field(bearer ? "assertion" : "client_assertion").value_or("..");
    EXPECT_TRUE(signatureHolds(assertion, key.get()));
    const auto header = segment(assertion, false);
    const auto claims = segment(assertion, true);
    EXPECT_EQ(header.value("alg", ""), row.algorithm);
    EXPECT_EQ(header.contains("kid") ? std::optional(header["kid"].get<std::string>()) : std::nullopt,
              row.keyId);
    const std::string subject = row.bearerSubject.value_or("");
    EXPECT_EQ(claims.value("iss", "") + claims.value("sub", ""), "app" + (subject.empty() ? "app" : subject));
    EXPECT_EQ(claims.value("aud", ""), row.issuer.value_or(endpoint.url()));
    const auto issuedAt = claims.value("iat", std::int64_t{0});
    EXPECT_LE(std::abs(issuedAt - now), 5);
    const auto lifetime = claims.value("exp", std::int64_t{0}) - issuedAt;
    EXPECT_TRUE(lifetime > 0 && lifetime <= 300) << lifetime;
    EXPECT_GE(platform::decodeBase64Url(claims.value("jti", "")).value_or(platform::SecretBytes()).size(),
              16U);
    jtis.insert(claims.value("jti", ""));
    for (const auto& line : capture.lines()) {
      EXPECT_EQ(line.find(assertion.substr(assertion.rfind('.'))), std::string::npos) << line;
    }
  }
  EXPECT_EQ(jtis.size(), 2U) << "a request sent an earlier request's assertion";
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ClientAssertion,
    ::testing::ValuesIn(std::vector<AssertionCase>{
        {"Rs256", "RSA", "RS256"},
        {"Ps256WithKid", "RSA", "PS256", "key-1", ClientKey::RsaSignature::ps256},
        {"Es256ToTheIssuer", "P-256", "ES256", std::nullopt, {}, "https://issuer.example"},
        {"Es384", "P-384", "ES384"},
        {"EdDSA", "Ed25519", "EdDSA", "ed"},
        {"Hs256", nullptr, "HS256"},
        {"BearerGrantForAServiceAccount",
         "P-256",
         "ES256",
         std::nullopt,
         {},
         "https://issuer.example",
         "svc-7"},
        {"BearerGrantForTheClient", "RSA", "RS256", std::nullopt, {}, std::nullopt, ""}}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys that cannot sign are refused saying why; without a key, or with an HS256 secret under
// the hash's size, nothing is sent.
TEST(ClientAssertionRefusal, KeysThatCannotSignAndShortSecretsAreRefusedSayingWhy) {
  const auto ec = generated("P-256");
  for (const auto& [pem, reason] : std::vector<std::pair<std::string, std::string>>{
           {pemOf(ec.get(), true), "public key"},
           {pemOf(generated("secp256k1").get(), false), "curve"},
           {"-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n",
            "no PEM private key"}}) {
    const auto loaded = ClientKey::fromPem(pem);
    EXPECT_NE(loaded ? std::string::npos : loaded.reason().find(reason), std::string::npos)
        << loaded.reason();
  }
  test::resetSharedContext();
  auto& context = OAuthContext::sharedInstance();
  const test::TokenEndpoint endpoint;
  for (const auto& [method, secret, reason] :
       {std::tuple(ClientAuthentication::privateKeyJwt, macSecret, "needs a client key"),
        std::tuple(ClientAuthentication::clientSecretJwt, macSecret.substr(1), "at least 32 bytes")}) {
    context.clientAuthentication = method;
    context.clientSecret = secret;
    const auto result = context.getClientAccessToken(endpoint.url(), "app");
    EXPECT_NE(result->errorDescription().value_or("").find(reason), std::string::npos);
  }
  const auto bearer = context.getJwtBearerToken(endpoint.url(), "app", "svc", OAuthContext::Params{});
  EXPECT_NE(bearer->errorDescription().value_or("").find("needs a client key"), std::string::npos);
  EXPECT_TRUE(endpoint.requests().empty());
  test::resetSharedContext();
}

}  // namespace
}  // namespace tervala
