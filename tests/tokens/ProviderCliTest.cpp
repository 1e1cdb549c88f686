// The `tervala token` commands against a certified OpenID provider, oidc-provider, which the suite
// starts on loopback with clients of its own: where the loopback test endpoint answers as its
// tests wrote it, this one answers as a provider in the field does.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tervala/ClientCertificate.hpp>
#include <tervala/ClientKey.hpp>
#include <tervala/OAuthToken.hpp>
#include <tervala/SettingsStore.hpp>

#include "support/InProcessTool.hpp"
#include "support/OidcProvider.hpp"
#include "support/TestCertificate.hpp"
#include "support/TokenTestSupport.hpp"
#include "support/ToolProcess.hpp"

namespace tervala {
namespace {

using Args = std::vector<std::string>;
using nlohmann::json;

// RFC 8410's example Ed25519 key, the key of the client "signed"; "mac" MACs with its secret.
constexpr const char* signedClientKey =
    "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
    "-----END PRIVATE KEY-----\n";
const std::string macSecret(40, 'm');

class ProviderCli : public ::testing::Test {
 protected:
  // One provider for the suite: it takes a second or more to start. Each client's secret is its
  // id with "-secret"; the provider takes either form of the secret from a client registered for one.
  static void SetUpTestSuite() {
    const auto client = [](const std::string& id) {
      return json{{"client_id", id},
                  {"client_secret", id + "-secret"},
                  {"grant_types", {"client_credentials"}},
                  {"redirect_uris", json::array()},
                  {"response_types", json::array()}};
    };
    auto signedClient = client("signed");
    signedClient.erase("client_secret");
    signedClient["token_endpoint_auth_method"] = "private_key_jwt";
    signedClient["jwks"] = {{"keys", {json::parse(ClientKey::fromPem(signedClientKey)->publicJwk())}}};
    // The login's client: a native app, whose loopback redirect may take any port.
    auto app = client("app");
    app["application_type"] = "native";
    app["grant_types"] = {"authorization_code", "refresh_token"};
    app["response_types"] = {"code"};
    app["redirect_uris"] = {"http://127.0.0.1/callback"};
    auto macClient = client("mac");
    macClient["client_secret"] = macSecret;
    macClient["token_endpoint_auth_method"] = "client_secret_jwt";
    try {
      provider = std::make_unique<test::OidcProvider>(
          json{{"clients", {client("service"), client("other"), signedClient, macClient, app}},
               {"refreshTokens", true},
               {"features", {{"devInteractions", {{"enabled", true}}}, {"dPoP", {{"requireNonce", true}}}}}}
              .dump());
    } catch (const std::exception& failure) {
      problem = failure.what();
    }
  }
  static void TearDownTestSuite() { provider.reset(); }
  void SetUp() override { ASSERT_TRUE(provider) << problem; }

  [[nodiscard]] test::ToolRun fromStore(const std::string& command) const {
    return test::runTool({"--settings", (folder / "settings.sqlite3").string(), "token", command});
  }
  // `token COMMAND` at the provider found by discovery, as `client` with `secret` on standard input.
  [[nodiscard]] test::ToolRun token(const std::string& command, const std::string& client,
                                    const std::string& secret, const Args& more) const {
    Args args{"--settings",      (folder / "settings.sqlite3").string(),
              "token",           command,
              "--issuer",        provider->issuer(),
              "--client-id",     client,
              "--client-secret", "-"};
    args.insert(args.end(), more.begin(), more.end());
    return test::runTool(args, secret + "\n");
  }

  static inline std::unique_ptr<test::OidcProvider> provider;
  static inline std::string problem;
  test::TemporaryFolder folder;
};

// A token of the client's own, with the secret in the form and as HTTP Basic: stored, served by
// `token get`, active at the introspection endpoint until revoked there.
TEST_F(ProviderCli, ClientTokenIsStoredServedIntrospectedAndRevoked) {
  for (const std::string auth : {"basic", "form"}) {
    SCOPED_TRACE(auth);
    const auto granted = token("client", "service", "service-secret", {"--auth", auth, "--store"});
    ASSERT_EQ(granted.status, 0) << granted.err;
    const auto access = json::parse(granted.out).at("access_token").get<std::string>();
    const auto got = fromStore("get");
    EXPECT_EQ(got.out, access + "\n") << got.err;

    const Args stored{"--auth", auth, "--stored"};
    const auto active = token("inspect", "service", "service-secret", stored);
    ASSERT_EQ(active.status, 0) << active.err;
    const auto details = json::parse(active.out);
    EXPECT_EQ(details.at("active"), true);
    EXPECT_EQ(details.at("client_id"), "service");
    EXPECT_EQ(details.at("iss"), provider->issuer());

    const auto revoked = token("revoke", "service", "service-secret", stored);
    EXPECT_EQ(revoked.status, 0) << revoked.err;
    const auto inactive = token("inspect", "service", "service-secret", stored);
    EXPECT_EQ(inactive.status, 3) << inactive.err;
    EXPECT_EQ(inactive.out, "{\"active\":false}\n");
  }
}

// A client assertion, signed with the client's key or MACed with its secret, is what the provider
// takes from a client registered for one.
TEST_F(ProviderCli, ClientAssertionsAuthenticateTheirClients) {
  const auto keyFile = (folder / "client.pem").string();
  std::ofstream(keyFile) << signedClientKey;
  ::chmod(keyFile.c_str(), 0600);
  for (const auto& [client, secret, more] :
       {std::tuple("signed", std::string("unused"),
                   Args{"--auth", "private_key_jwt", "--client-key", keyFile}),
        std::tuple("mac", macSecret, Args{"--auth", "client_secret_jwt"})}) {
    const auto granted = token("client", client, secret, more);
    EXPECT_EQ(granted.status, 0) << client << granted.err << granted.out;
    EXPECT_TRUE(json::parse(granted.out, nullptr, false).contains("access_token")) << granted.out;
  }
}

// A browser login with PKCE and a nonce, pushed to the PAR endpoint the metadata names or sent
// whole: the ID token verifies and is kept, whoami shows its claims, and UserInfo agrees on them.
TEST_F(ProviderCli, LoginVerifiesTheIdTokenThroughParOrNotAndUserInfoAgrees) {
  test::OidcProvider::installBrowser(folder.path().string(), "alice");
  for (const std::string par : {"--par", "--no-par"}) {
    SCOPED_TRACE(par);
    test::ToolProcess login(
        {"--settings", (folder / "settings.sqlite3").string(), "token", "login", "--issuer",
         provider->issuer(), "--client-id", "app", "--scope", "openid", par, "--timeout", "20"},
        {"PATH=" + folder.path().string() + ":" + std::getenv("PATH"), "TERVALA_CLIENT_SECRET=app-secret"});
    const auto done = login.finish();
    ASSERT_EQ(done.status, 0) << done.err << done.out;
    const auto whoami = fromStore("whoami");
    ASSERT_EQ(whoami.status, 0) << whoami.err;
    const auto claims = json::parse(whoami.out);
    EXPECT_EQ(claims.at("sub"), "alice");
    EXPECT_EQ(claims.at("aud"), "app");
    EXPECT_EQ(claims.at("iss"), provider->issuer());
    const auto userInfo = test::runTool({"--settings", (folder / "settings.sqlite3").string(), "token",
                                         "userinfo", "--issuer", provider->issuer()});
    ASSERT_EQ(userInfo.status, 0) << userInfo.err;
    EXPECT_EQ(json::parse(userInfo.out).at("sub"), "alice");
  }
}

// A DPoP-bound login at a provider that demands nonces of the token and UserInfo endpoints: the
// token, its refresh with the same key, and UserInfo with each, every demand answered once.
TEST_F(ProviderCli, BoundLoginRefreshesAndAsksUserInfoWithItsKey) {
  test::OidcProvider::installBrowser(folder.path().string(), "alice");
  const auto settings = (folder / "settings.sqlite3").string();
  test::ToolProcess login(
      {"--settings", settings, "token", "login", "--issuer", provider->issuer(), "--client-id", "app",
       "--scope", "openid", "--dpop", "--timeout", "20"},
      {"PATH=" + folder.path().string() + ":" + std::getenv("PATH"), "TERVALA_CLIENT_SECRET=app-secret"});
  const auto done = login.finish();
  ASSERT_EQ(done.status, 0) << done.err << done.out;
  SettingsStore store(folder / "settings.sqlite3");
  const auto first = OAuthToken::retrieve(store);
  ASSERT_TRUE(first && first->proofKey());
  EXPECT_EQ(first->tokenType(), "DPoP");
  const auto userInfo = [&] {
    const auto asked =
        test::runTool({"--settings", settings, "token", "userinfo", "--issuer", provider->issuer()});
    EXPECT_EQ(asked.status, 0) << asked.err;
    return json::parse(asked.out, nullptr, false).value("sub", "");
  };
  EXPECT_EQ(userInfo(), "alice");
  const auto refreshed = token("refresh", "app", "app-secret", {"--stored"});
  ASSERT_EQ(refreshed.status, 0) << refreshed.err;
  const auto second = OAuthToken::retrieve(store);
  ASSERT_TRUE(second && second->proofKey());
  EXPECT_NE(second->accessToken(), first->accessToken());
  EXPECT_EQ(second->proofKey()->thumbprint(), first->proofKey()->thumbprint());
  EXPECT_EQ(userInfo(), "alice");
}

// A DPoP-bound token from a provider that demands nonces: the tool answers the demand once, and
// the provider's introspection shows the token bound to the key kept with it.
TEST_F(ProviderCli, ClientTokenWithDpopIsBoundToTheStoredKey) {
  for (const std::string algorithm : {"ES256", "EdDSA"}) {
    const auto granted =
        token("client", "service", "service-secret", {"--dpop", "--dpop-alg", algorithm, "--store"});
    ASSERT_EQ(granted.status, 0) << granted.err << granted.out;
    EXPECT_EQ(json::parse(granted.out).at("token_type"), "DPoP");
    SettingsStore store(folder / "settings.sqlite3");
    const auto key = OAuthToken::retrieve(store)->proofKey();
    ASSERT_TRUE(key);
    const auto details = json::parse(token("inspect", "service", "service-secret", {"--stored"}).out);
    // Members that are objects come as their JSON text, as the tool prints every further member.
    EXPECT_EQ(json::parse(details.at("cnf").get<std::string>()).at("jkt"), key->thumbprint()) << details;
    EXPECT_EQ(details.at("token_type"), "DPoP");
  }
}

// The provider's refusal is the result line, in its own words, and nothing is stored.
TEST_F(ProviderCli, RefusedClientsGetTheProvidersReason) {
  struct Row {
    std::string client, secret, auth;
  };
  for (const auto& [client, secret, auth] : std::vector<Row>{
           {"service", "wrong", "basic"},
           {"service", "other-secret", "form"},
           {"service", "service-secret", "none"},
           {"unknown", "unknown-secret", "basic"},
       }) {
    SCOPED_TRACE(client + " " + secret + " " + auth);
    const auto refused = token("client", client, secret, {"--auth", auth, "--store"});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_EQ(refused.out,
              R"({ "error_reason":"invalid_client","error_description":"client authentication failed" })"
              "\n");
    EXPECT_EQ(fromStore("show").status, 1);
  }
}

// Client credentials over mutual TLS: the provider, behind TLS that asks for a client certificate,
// authenticates the client by it and binds the token to it, as its introspection shows. (It has
// no JWT bearer grant to configure; the loopback endpoint's tests check that grant.)
TEST(ProviderMutualTls, TheCertificateAuthenticatesTheClientAndBindsItsToken) {
  using test::TestCertificate;
  const auto server = TestCertificate::make(TestCertificate::Kind::loopback);
  const auto client = TestCertificate::make(TestCertificate::Kind::clientOnly);
  const test::TemporaryFolder folder;
  const auto path = [&folder](const std::string& name, const std::string& text) {
    const auto file = (folder / name).string();
    std::ofstream(file) << text;
    ::chmod(file.c_str(), 0600);
    return file;
  };
  const json registered{{"client_id", "mtls"},
                        {"grant_types", {"client_credentials"}},
                        {"redirect_uris", json::array()},
                        {"response_types", json::array()},
                        {"token_endpoint_auth_method", "tls_client_auth"},
                        {"tls_client_auth_san_ip", "127.0.0.1"},
                        {"tls_client_certificate_bound_access_tokens", true}};
  std::unique_ptr<test::OidcProvider> provider;
  try {
    provider = std::make_unique<test::OidcProvider>(json{
        {"tls", {{"cert", server.certificatePem()}, {"key", server.keyPem()}}},
        {"clientAuthMethods", {"tls_client_auth", "client_secret_basic"}},
        {"clients", {registered}}}.dump());
  } catch (const std::exception& failure) {
    FAIL() << failure.what();
  }
  const auto run = [&](const std::string& command, const Args& more) {
    Args args{"--settings",  (folder / "settings.sqlite3").string(),
              "token",       command,
              "--issuer",    provider->issuer(),
              "--client-id", "mtls",
              "--auth",      "tls_client_auth",
              "--cert",      path("client.pem", client.certificatePem()),
              "--key",       path("client.key", client.keyPem()),
              "--cacert",    path("server.pem", server.certificatePem())};
    args.insert(args.end(), more.begin(), more.end());
    return test::runTool(args);
  };
  const auto granted = run("client", {"--store"});
  ASSERT_EQ(granted.status, 0) << granted.err << granted.out;
  const auto inspected = run("inspect", {"--stored"});
  ASSERT_EQ(inspected.status, 0) << inspected.err;
  const auto thumbprint = ClientCertificate::fromPem(client.certificatePem(), client.keyPem())->thumbprint();
  EXPECT_NE(inspected.out.find(thumbprint), std::string::npos) << inspected.out;
  const auto details = json::parse(inspected.out, nullptr, false);
  EXPECT_EQ(details.value("client_id", ""), "mtls") << inspected.out;
}

}  // namespace
}  // namespace tervala
