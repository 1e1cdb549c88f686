// Client assertions as the loopback token endpoint receives them: each key type's assertion
// verified with the public half of the key, as a server holding it would, and the HS256 one with
// the secret; their claims, a fresh jti per request, no secret in the form or the debug lines;
// keys and secrets refused before anything is sent.
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <chrono>
#include <functional>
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

jose::PkeyHandle generated(std::string_view kind) {
  if (kind == "RSA") {
    return jose::PkeyHandle(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
  }
  if (kind == "Ed25519") {
    return jose::PkeyHandle(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  }
  return jose::PkeyHandle(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", std::string(kind).c_str()));
}

// The PEM text of the key's private half (encrypted under "pw" when asked) or of its public half.
std::string pemOf(EVP_PKEY* key, bool publicHalf, bool encrypted = false) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  char passphrase[] = "pw";
  EXPECT_EQ(publicHalf ? PEM_write_bio_PUBKEY(bio.get(), key)
                       : PEM_write_bio_PrivateKey(bio.get(), key, encrypted ? EVP_aes_256_cbc() : nullptr,
                                                  nullptr, 0, nullptr, encrypted ? passphrase : nullptr),
            1);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return {data, static_cast<std::size_t>(length)};
}

json decodedJson(std::string_view segment) {
  const auto bytes = platform::decodeBase64Url(segment);
  return bytes ? json::parse(bytes->begin(), bytes->end()) : json();
}

// The assertion's header and claims once its HS256 MAC is found right.
std::pair<json, json> macVerified(const std::string& token, const std::string& secret) {
  const auto lastDot = token.rfind('.');
  std::array<unsigned char, 32> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(token.data()), lastDot, mac.data(), &length);
  const auto expected = platform::encodeBase64Url(mac);
  EXPECT_EQ(token.substr(lastDot + 1), platform::view(expected));
  return {decodedJson(token.substr(0, token.find('.'))),
          decodedJson(token.substr(token.find('.') + 1, lastDot - token.find('.') - 1))};
}

struct AssertionCase {
  const char* name;
  const char* key;  // the kind of key, or nullptr for client_secret_jwt
  const char* algorithm;
  std::optional<std::string> keyId = std::nullopt;
  ClientKey::RsaSignature rsa = ClientKey::RsaSignature::rs256;
  std::optional<std::string> issuer = std::nullopt;  // the audience the host sets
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
  context.clientAuthentication =
      key ? ClientAuthentication::privateKeyJwt : ClientAuthentication::clientSecretJwt;
  context.clientSecret = key ? "a secret private_key_jwt never sends" : macSecret;
  if (key) {
    const auto loaded = ClientKey::fromPem(pemOf(key.get(), false), row.keyId, row.rsa);
    ASSERT_TRUE(loaded) << loaded.reason();
    EXPECT_EQ(loaded->algorithm(), row.algorithm);
    context.setClientKey(*loaded);
  }
  context.setClientAssertionAudience(row.issuer);
  const test::DebugCapture capture;
  for (int request = 0; request < 2; ++request) {
    const auto result = context.getClientAccessToken(endpoint.url(), "app");
    ASSERT_FALSE(result->hasError()) << result->errorDescription().value_or("");
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::set<std::string> jtis;
  for (const auto& request : endpoint.requests()) {
    EXPECT_EQ(request.field("client_id"), "app");
    EXPECT_EQ(request.field("client_assertion_type"),
              "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
    EXPECT_FALSE(request.field("client_secret") || request.header("Authorization"));
    const auto assertion = request.field("client_assertion").value_or("");
    json header;
    json claims;
    if (key) {
      const auto publicPem = pemOf(key.get(), true);
      const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(publicPem.data(), -1), BIO_free);
      auto publicKey =
          jose::Jwk::fromKey(jose::PkeyHandle(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)));
      auto verified = jose::verifyCompact(assertion, std::get<jose::Jwk>(publicKey));
      ASSERT_TRUE(std::holds_alternative<jose::VerifiedJws>(verified)) << row.name;
      header = std::get<jose::VerifiedJws>(verified).header;
      claims = std::get<jose::VerifiedJws>(verified).payload;
    } else {
      std::tie(header, claims) = macVerified(assertion, macSecret);
    }
    EXPECT_EQ(header.value("alg", ""), row.algorithm);
    EXPECT_EQ(header.contains("kid") ? std::optional(header["kid"].get<std::string>()) : std::nullopt,
              row.keyId);
    EXPECT_EQ(claims.value("iss", ""), "app");
    EXPECT_EQ(claims.value("sub", ""), "app");
    EXPECT_EQ(claims.value("aud", ""), row.issuer.value_or(endpoint.url()));
    const auto issuedAt = claims.value("iat", std::int64_t{0});
    EXPECT_LE(std::abs(issuedAt - now), 5);
    EXPECT_GT(claims.value("exp", std::int64_t{0}), issuedAt);
    EXPECT_LE(claims.value("exp", std::int64_t{0}) - issuedAt, 300);
    const auto jti = claims.value("jti", "");
    EXPECT_GE(platform::decodeBase64Url(jti).value_or(platform::SecretBytes()).size(), 16U);
    jtis.insert(jti);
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
        {"Hs256", nullptr, "HS256"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientKeyTest, TextThatHoldsNoUsablePrivateKeyIsRefusedSayingWhat) {
  const auto ec = generated("P-256");
  const std::vector<std::pair<std::string, std::string>> rows{
      {pemOf(ec.get(), true), "public key"},
      {pemOf(ec.get(), false, true), "encrypted"},
      {pemOf(generated("secp256k1").get(), false), "curve"},
      {"-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n", "no PEM private key"},
      {"", "no PEM private key"}};
  for (const auto& [pem, reason] : rows) {
    const auto loaded = ClientKey::fromPem(pem);
    EXPECT_FALSE(loaded);
    EXPECT_NE(loaded.reason().find(reason), std::string::npos) << loaded.reason();
  }
}

// Nothing leaves without the means to authenticate: no key, or an HS256 key under the hash size.
TEST(ClientAssertionRefusal, AMissingKeyOrAShortSecretEndsTheRequestBeforeItIsSent) {
  test::resetSharedContext();
  auto& context = OAuthContext::sharedInstance();
  const test::TokenEndpoint endpoint;
  for (const auto& [method, secret, reason] :
       {std::tuple(ClientAuthentication::privateKeyJwt, macSecret, "needs a client key"),
        std::tuple(ClientAuthentication::clientSecretJwt, macSecret.substr(1), "at least 32 bytes")}) {
    context.clientAuthentication = method;
    context.clientSecret = secret;
    const auto result = context.getClientAccessToken(endpoint.url(), "app");
    ASSERT_TRUE(result->hasError());
    EXPECT_NE(result->errorDescription().value_or("").find(reason), std::string::npos);
  }
  EXPECT_TRUE(endpoint.requests().empty());
  test::resetSharedContext();
}

}  // namespace
}  // namespace tervala
