// The `tervala token` commands (grants, show, get, profiles, device, revoke, inspect, login) against
// real servers on loopback and a real settings file, in-process; the real binary where a process
// is the point (argv as others see it, --timeout, Ctrl-C, the browser).
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>
#include <tervala/ClientCertificate.hpp>
#include <tervala/OAuthToken.hpp>
#include <tervala/SettingsStore.hpp>

#include "platform/Base64.hpp"
#include "platform/Utf8.hpp"
#include "platform/VisibleText.hpp"
#include "support/AuthorizationServer.hpp"
#include "support/InProcessTool.hpp"
#include "support/TokenEndpoint.hpp"
#include "support/TokenTestSupport.hpp"
#include "support/ToolProcess.hpp"
#include "tokens/CertificateFileTrust.hpp"
#include "tokens/IdentifiedToken.hpp"

namespace tervala {
namespace {

using test::RecordedRequest;
using test::Reply;
using test::TestCertificate;
using test::TokenEndpoint;
using Args = std::vector<std::string>;
using Environment = std::map<std::string, std::string>;

// Waits, at most 10 s, until `done`.
void await(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class TokenCli : public ::testing::Test {
 protected:
  [[nodiscard]] std::string settings() const { return (folder / "settings.sqlite3").string(); }

  test::ToolRun tervala(Args args, const std::string& input = {}, const Environment& environment = {}) const {
    args.insert(args.begin(), {"--settings", settings()});
    return test::runTool(args, input, environment);
  }
  [[nodiscard]] Args grant(const std::string& kind, const Args& more = {},
                           const TokenEndpoint* at = nullptr) const {
    Args args{"token", kind, "--url", (at != nullptr ? *at : endpoint).url(), "--client-id", "cli"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  [[nodiscard]] std::string file(const std::string& name, const std::string& text, mode_t mode) const {
    auto path = (folder / name).string();
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  void plant(const std::string& access, std::chrono::seconds left, const std::string& type = "Bearer") const {
    SettingsStore store(settings());
    ASSERT_TRUE(OAuthToken(access, type, "spent", std::chrono::system_clock::now() + left, "s").store(store));
  }
  // The endpoint answers by path, as an authorization server with discovery does.
  void serveByPath() {
    endpoint.setHandler([this](const RecordedRequest& request) {
      const auto found = routes.find(request.path);
      return found == routes.end() ? Reply::answer(404, "", "text/plain") : found->second;
    });
    const std::string base = endpoint.url("");
    routes["/.well-known/oauth-authorization-server"] = Reply::answer(
        200, R"({"issuer":")" + base + R"(","token_endpoint":")" + base +
                 R"(/token","device_authorization_endpoint":")" + base +
                 R"(/device","revocation_endpoint":")" + base + R"(/revoke","introspection_endpoint":")" +
                 base + R"(/introspect","response_types_supported":["code"]})");
    routes["/device"] = Reply::answer(
        200, R"({"device_code":"dc","user_code":"ABCD-EFGH","verification_uri":"https://e.x/d",)"
             R"("verification_uri_complete":"https://e.x/d?c=ABCD-EFGH","expires_in":60,"interval":1})");
    routes["/token"] = Reply{};
    routes["/revoke"] = Reply::answer(200, "");
  }

  test::TemporaryFolder folder;
  // Set before the requests and read by the server's threads, so it goes after the server stops.
  std::map<std::string, Reply> routes;
  TokenEndpoint endpoint;
};

TEST_F(TokenCli, PasswordGrantSendsTheFormAndPrintsTheResultLine) {
  const auto run =
      tervala(grant("password", {"--username", "alice", "--password-stdin", "--scope", "a,b", "--scope", "c",
                                 "--param", "audience=api", "--param", "x=1=2", "--timeout", "5"}),
              "p a&ss\n\n", {{"TERVALA_CLIENT_SECRET", "cs"}});
  ASSERT_EQ(run.status, 0) << run.err;
  // The lifetime left is recomputed when printed: 3599 or a little less on a slow machine.
  EXPECT_TRUE(run.out.starts_with(R"({ "access_token":"test-access","expires_in":"35)")) << run.out;
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(endpoint.requests().size(), 1U);
  EXPECT_EQ(
      endpoint.requests()[0].body,
      "client_id=cli&client_secret=cs&scope=a%2Cb%2Cc&audience=api&grant_type=password&password=p+a%26ss%0A&"
      "username=alice&x=1%3D2");
}

// The environment's turn is the client secret of the password grant above.
TEST_F(TokenCli, EverySecretComesFromTheCommandLineStandardInputOrAFile) {
  const auto shared = file("shared", "c4", 0644);
  for (const auto& [args, input, field] : std::vector<std::tuple<Args, std::string, std::string>>{
           {grant("code", {"--code", "-"}), "c2\n", "code=c2"},
           {grant("code", {"--code-file", file("owner", "c3\n", 0600)}), "", "code=c3"},
           {grant("code", {"--code-file", shared}), "", "code=c4"},
           {grant("code", {"--code=c7", "--client-secret", "-"}), "s7", "client_secret=s7"},
       }) {
    const auto run = tervala(args, input);
    EXPECT_EQ(run.status, 0) << field << run.err;
    EXPECT_EQ(run.err, field == "code=c4" ? "tervala: warning: '" + shared +
                                                "' can be read by others than its owner; make it 0600\n"
                                          : "");
    ASSERT_FALSE(endpoint.requests().empty());
    EXPECT_NE(endpoint.requests().back().body.find(field), std::string::npos)
        << endpoint.requests().back().body;
  }
}

TEST_F(TokenCli, StoreShowRefreshAndTheExitStatusOfEachState) {
  EXPECT_EQ(tervala({"token", "show"}).err, "tervala: no stored token\n");
  EXPECT_EQ(tervala({"token", "show"}).status, 1);

  ASSERT_EQ(tervala(grant("code", {"--code", "c1", "--store"})).status, 0);
  EXPECT_EQ(std::filesystem::status(settings()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto show = tervala({"token", "show"});
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_TRUE(show.out.starts_with("Authorization: Bearer test-access\nExpires: 20")) << show.out;
  EXPECT_TRUE(show.out.ends_with("\nExpired: no\n")) << show.out;
  const auto json = nlohmann::json::parse(tervala({"token", "show", "--json"}).out);
  EXPECT_EQ(json["expired"], false);
  EXPECT_EQ(json["scope"], nlohmann::json::array({"read"}));

  // A refresh of the stored token stores what it gets, even without --store: a rotating server
  // has spent the refresh token that was sent.
  plant("old", std::chrono::hours(1));
  ASSERT_EQ(tervala(grant("refresh", {"--stored"}), "", {{"TERVALA_REFRESH_TOKEN", "from-env"}}).status, 0);
  EXPECT_EQ(endpoint.requests().back().body, "client_id=cli&grant_type=refresh_token&refresh_token=spent");
  EXPECT_TRUE(tervala({"token", "show"}).out.starts_with("Authorization: Bearer test-access\n"));

  plant("old", -std::chrono::hours(1));
  const auto expired = tervala({"token", "show"});
  EXPECT_EQ(expired.status, 3);
  EXPECT_TRUE(expired.out.ends_with("\nExpired: yes\n")) << expired.out;
  const auto expiredJson = tervala({"token", "show", "--json"});
  EXPECT_EQ(expiredJson.status, 3);
  EXPECT_EQ(nlohmann::json::parse(expiredJson.out)["expired"], true);

  // A reply without a lifetime: kept as one that never expires, unless --strict refuses it by name.
  endpoint.setReply(Reply::answer(200, R"({"access_token":"A","token_type":"bearer","refresh_token":"R"})"));
  const auto lenient = tervala(grant("code", {"--code", "c", "--store"}));
  EXPECT_NE(lenient.out.find(R"("expires_in":"nil")"), std::string::npos) << lenient.err;
  EXPECT_TRUE(tervala({"token", "show"}).out.ends_with("Expires: unknown\nExpired: no\n"));
  EXPECT_EQ(tervala(grant("code", {"--code", "c", "--strict"})).err,
            "tervala: the token endpoint's reply was refused: \"expires_in\" is missing\n");

  std::ofstream(settings(), std::ios::trunc) << "not a database, not even close to one";
  for (const auto& args : {Args{"token", "show"}, grant("refresh", {"--stored"})}) {
    const auto damaged = tervala(args);
    EXPECT_EQ(damaged.status, 1);
    EXPECT_EQ(damaged.err,
              "tervala: corrupt or unreadable settings file " + settings() + ": file is not a database\n");
  }
}

// Two refreshes of the stored token at once take turns on its lock file: the second sends the
// refresh token the first stored, never the spent one a server detecting reuse would answer by
// revoking the whole family. This server rotates, refuses a reused token, and holds the first
// reply until the second process waits its turn (or has sent its request).
TEST_F(TokenCli, RefreshesOfTheStoredTokenTakeTurns) {
  plant("old", std::chrono::hours(1));
  std::mutex mutex;
  std::string current = "spent";
  int issued = 0;
  std::atomic<bool> release = false;
  endpoint.setHandler([&](const RecordedRequest& request) {
    std::unique_lock lock(mutex);
    if (request.field("refresh_token") != current) {
      return Reply::answer(400, R"({"error":"invalid_grant"})");
    }
    const auto turn = std::to_string(++issued);
    current = "r" + turn;
    lock.unlock();
    await([&] { return turn != "1" || release.load(); });
    return Reply::answer(200, R"({"access_token":"a)" + turn +
                                  R"(","token_type":"Bearer","expires_in":3600,"refresh_token":"r)" + turn +
                                  "\"}");
  });
  Args args = grant("refresh", {"--stored"});
  args.insert(args.begin(), {"--settings", settings()});
  test::ToolProcess first(args);
  await([&] { return !endpoint.requests().empty(); });
  test::ToolProcess second(args);
  const auto lockFile = settings() + ".refresh-lock";
  await([&] {
    std::error_code ignored;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(second.pid()) + "/fd", ignored)) {
      if (std::filesystem::read_symlink(fd.path(), ignored) == lockFile) {
        return true;
      }
    }
    return endpoint.requests().size() > 1;
  });
  release = true;
  for (auto* tool : {&first, &second}) {
    const auto run = tool->finish();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
  }
  const auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].field("refresh_token"), "r1");
  SettingsStore store(settings());
  EXPECT_EQ(OAuthToken::retrieve(store)->accessToken(), "a2");
}

// Which characters are hidden is the escaping's own case; here: `token show` escapes a token's.
TEST_F(TokenCli, ShowEscapesEveryControlCharacterOfAPlantedToken) {
  const std::string access = "\x01\x1f\x7f\xc3\xa9 \x1b[31mX\xe2\x80\xae";
  plant(access, std::chrono::hours(1), "Bear\r\ner");
  const auto show = tervala({"token", "show"});
  EXPECT_EQ(show.status, 0);
  EXPECT_TRUE(show.out.starts_with("Authorization: Bear\\r\\ner \\x01\\x1f\\x7f\xc3\xa9 \\x1b[31mX\\u202e\n"))
      << show.out;
  const auto json = tervala({"token", "show", "--json"});
  for (const auto& [out, lines] : {std::pair{show.out, 3}, std::pair{json.out, 1}}) {
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), lines);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](char c) {
      return c == '\n' || (c >= 0x20 && c < 0x7f) || (c & 0x80) != 0;
    })) << out;
  }
  EXPECT_EQ(nlohmann::json::parse(json.out)["access_token"], access);
}

// whoami prints the claims kept with the token, escaped, and ends by their expiry without leeway;
// a token kept without them (a login before, a grant without openid) says so; a refresh keeps them.
TEST_F(TokenCli, WhoamiPrintsTheKeptClaimsAndEndsByTheirExpiry) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (const auto& [claims, status, shown] :
       {std::tuple(std::string(), 1, std::string()),
        std::tuple(R"({"sub":"a\u001b[2J","exp":)" + std::to_string(now + 60) + "}", 0,
                   R"({"exp":)" + std::to_string(now + 60) + R"(,"sub":"a\u001b[2J"})" + "\n"),
        std::tuple(R"({"sub":"a","exp":)" + std::to_string(now - 1) + "}", 3,
                   R"({"exp":)" + std::to_string(now - 1) + R"(,"sub":"a"})" + "\n")}) {
    SCOPED_TRACE(claims);
    SettingsStore store(settings());
    const OAuthToken token("a", "Bearer", "r", std::chrono::system_clock::now() + std::chrono::hours(1), "s");
    ASSERT_TRUE(claims.empty() ? token.store(store) : cli::IdentifiedToken(token, claims).store(store));
    const auto whoami = tervala({"token", "whoami"});
    EXPECT_EQ(whoami.status, status) << whoami.err;
    EXPECT_EQ(whoami.out, shown);
    EXPECT_EQ(whoami.err.find("keeps no verified ID token") != std::string::npos, claims.empty())
        << whoami.err;
  }
  // A refresh renews the tokens of the same login: its identity stays (the last row's, expired).
  ASSERT_EQ(tervala(grant("refresh", {"--stored"})).status, 0);
  EXPECT_EQ(tervala({"token", "whoami"}).status, 3);
  // And so through the refresh `token get` shares with the library's token sources.
  const OAuthToken expiring("a", "Bearer", "r", std::chrono::system_clock::now() + std::chrono::seconds(10),
                            "s");
  SettingsStore store(settings());
  ASSERT_TRUE(cli::IdentifiedToken(expiring, R"({"sub":"a","exp":1})").store(store));
  ASSERT_EQ(tervala(grant("get")).out, "test-access\n");
  EXPECT_EQ(tervala({"token", "whoami"}).out, R"({"exp":1,"sub":"a"})"
                                              "\n");
}

// `token get` prints the stored token while it lasts, else refreshes and stores it; a refused
// refresh keeps the stored one, and an error result of a grant is never stored.
TEST_F(TokenCli, GetPrintsTheStoredTokenOrARefreshedOne) {
  const auto get = [&](const Args& more = {}) { return tervala(grant("get", more)); };
  EXPECT_EQ(get().err, "tervala: cannot get a token: no stored token\n");
  plant("stored", std::chrono::hours(1));
  EXPECT_EQ(get().out, "stored\n");
  plant("stored", std::chrono::seconds(10));
  const auto refreshed = get({"--header"});
  EXPECT_EQ(refreshed.status, 0);
  EXPECT_EQ(refreshed.out, "Bearer test-access\n");
  EXPECT_EQ(endpoint.requests().back().field("refresh_token"), "spent");
  EXPECT_EQ(get().out, "test-access\n");
  EXPECT_EQ(endpoint.requests().size(), 1U);

  plant("stored\x1b[2J", -std::chrono::seconds(1));
  endpoint.setReply(Reply::answer(400, R"({"error":"invalid_grant","error_description":"Spent"})"));
  const auto refused = get();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("invalid_grant"), std::string::npos) << refused.err;
  SettingsStore store(settings());
  EXPECT_EQ(OAuthToken::retrieve(store)->accessToken(), "stored\x1b[2J");
  plant("stored\x1b[2J", std::chrono::hours(1));  // valid, but no header can hold it
  EXPECT_EQ(get().err, "tervala: the stored token holds characters that cannot be sent in a header\n");

  const auto run = tervala(grant("code", {"--code", "c", "--store"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "{ \"error_reason\":\"invalid_grant\",\"error_description\":\"Spent\" }\n");
  EXPECT_EQ(OAuthToken::retrieve(store)->accessToken(), "stored\x1b[2J");
}

// One row per --auth value: what the token endpoint sees of the client; then the key options'
// refusals, each in one line before anything is sent.
TEST_F(TokenCli, EveryAuthMethodReachesTheTokenEndpointAsTold) {
  // RFC 8410's example Ed25519 key.
  const auto keyFile = file("client.pem",
                            "-----BEGIN PRIVATE KEY-----\n"
                            "MC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
                            "-----END PRIVATE KEY-----\n",
                            0600);
  for (const auto& [method, more, header] : std::vector<std::tuple<std::string, Args, std::string>>{
           {"form", {}, ""},
           {"basic", {}, ""},
           {"none", {}, ""},
           {"private_key_jwt",
            {"--client-key", keyFile, "--client-key-id", "k1"},
            R"({"alg":"EdDSA","kid":"k1"})"},
           {"client_secret_jwt", {}, R"({"alg":"HS256"})"}}) {
    Args args{"--auth", method, "--client-secret", std::string(32, 'k')};
    args.insert(args.end(), more.begin(), more.end());
    const auto run = tervala(grant("client", args));
    ASSERT_EQ(run.status, 0) << method << run.err;
    const auto request = endpoint.requests().back();
    EXPECT_EQ(request.field("client_secret").has_value(), method == "form") << method;
    EXPECT_EQ(request.header("Authorization").has_value(), method == "basic") << method;
    const auto assertion = request.field("client_assertion").value_or("");
    const auto sent = platform::decodeBase64Url(std::string_view(assertion).substr(0, assertion.find('.')));
    EXPECT_EQ(sent ? std::string(sent->begin(), sent->end()) : "", header) << method;
  }
  const std::size_t sent = endpoint.requests().size();
  const auto one = TestCertificate::make(TestCertificate::Kind::clientOnly);
  const auto certFile = file("cert.pem", one.certificatePem(), 0644);
  for (const auto& [args, message] : std::vector<std::pair<Args, std::string>>{
           {{"--auth", "tls_client_auth"}, "--auth tls_client_auth needs --cert and --key"},
           {{"--cert", certFile}, "--cert and --key go together"},
           {{"--auth", "tls_client_auth", "--cert", "/dev/zero", "--key", keyFile},
            "--cert '/dev/zero' is not a readable regular file"},
           {{"--auth", "self_signed_tls_client_auth", "--cert", certFile, "--key", keyFile},
            "the private key is not the certificate's"},
           {{"jwt-bearer"}, "token jwt-bearer needs --client-key"},
           {{"--auth", "private_key_jwt"}, "--auth private_key_jwt needs --client-key"},
           {{"--auth", "private_key_jwt", "--client-key", file("not.pem", "text", 0600)},
            "--client-key '" + (folder / "not.pem").string() + "': no PEM private key found"},
           {{"--client-key", keyFile}, "--client-key goes with --auth private_key_jwt"},
           {{"--auth", "jwt"},
            "--auth takes basic, form, none, private_key_jwt, client_secret_jwt, "
            "tls_client_auth or self_signed_tls_client_auth, not 'jwt'"}}) {
    const bool bearer = args.front() == "jwt-bearer";
    const auto run = tervala(grant(bearer ? "jwt-bearer" : "client", bearer ? Args{} : args));
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
  }
  EXPECT_EQ(endpoint.requests().size(), sent);
}

// The certificate of --cert reaches an endpoint that asks for one, on the grants and on revoke and
// inspect; `token jwt-bearer` sends an assertion for its subject signed with --client-key.
TEST_F(TokenCli, MutualTlsAndTheJwtBearerGrantReachTheirEndpoints) {
  TokenEndpoint secure(TestCertificate::Kind::loopback);
  secure.requestClientCertificate();
  const auto pem = (folder / "server.pem").string();
  secure.certificate().writePem(pem);
  const auto client = TestCertificate::make(TestCertificate::Kind::clientOnly);
  const Args mutualTls{"--auth",   "tls_client_auth",
                       "--cert",   file("c.pem", client.certificatePem(), 0644),
                       "--key",    file("c.key", client.keyPem(), 0600),
                       "--cacert", pem};
  const auto thumbprint = ClientCertificate::fromPem(client.certificatePem(), client.keyPem())->thumbprint();
  for (const auto& command : {"client", "revoke", "inspect"}) {
    Args args = grant(command, mutualTls, &secure);
    if (std::string_view(command) != "client") {
      args.insert(args.end(), {"--token", "t"});
      secure.setReply(test::Reply::answer(200, R"({"active":true})"));
    }
    const auto run = tervala(args);
    EXPECT_EQ(run.status, 0) << command << run.err;
    EXPECT_EQ(secure.requests().back().clientCertificate, thumbprint) << command;
    EXPECT_EQ(secure.requests().back().field("client_id"), "cli") << command;
  }
  const auto key = file("svc.pem",
                        "-----BEGIN PRIVATE KEY-----\n"
                        "MC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
                        "-----END PRIVATE KEY-----\n",
                        0600);
  const auto run =
      tervala(grant("jwt-bearer", {"--client-key", key, "--subject", "svc-9", "--audience", "aud-1"}));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto request = endpoint.requests().back();
  EXPECT_EQ(request.field("grant_type"), "urn:ietf:params:oauth:grant-type:jwt-bearer");
  const auto assertion = request.field("assertion").value_or("");
  const std::size_t from = assertion.find('.') + 1;
  const auto claims =
      platform::decodeBase64Url(std::string_view(assertion).substr(from, assertion.rfind('.') - from));
  ASSERT_TRUE(claims);
  const auto parsed = nlohmann::json::parse(claims->begin(), claims->end());
  EXPECT_EQ(parsed.value("sub", "") + " " + parsed.value("iss", "") + " " + parsed.value("aud", ""),
            "svc-9 cli aud-1");
}

// `tervala` answers a get of a good stored token itself, alike to the whole road; for anything
// more it hands over to tervala-token, which a copy of the tool alone in a folder cannot find.
TEST_F(TokenCli, GetOfAGoodStoredTokenIsAnsweredByTheToolAloneAndAlike) {
  const auto alone = (folder.path() / "tervala").string();
  std::filesystem::copy_file(TERVALA_CLI_PATH, alone);
  struct Row {
    std::chrono::seconds left;
    Args args;
    bool here;
  };
  const std::array rows{
      Row{std::chrono::hours(1), {"token", "get"}, true},
      Row{std::chrono::hours(1), {"token", "get", "--header", "--file-store"}, true},
      Row{std::chrono::hours(1), {"token", "get", "--url", endpoint.url(), "--client-id=app"}, true},
      Row{std::chrono::hours(1), {"token", "get", "--url", "http://example.com/token"}, false},
      Row{std::chrono::hours(1), {"token", "get", "--auth", "basic"}, false},
      Row{std::chrono::hours(1), {"token", "get", "--keyring", "--allow-file"}, false},
      Row{std::chrono::hours(1), {"--debug", "token", "get"}, false},
      Row{std::chrono::seconds(10), {"token", "get", "--header"}, false},
  };
  for (const auto& row : rows) {
    plant("stored", row.left);
    Args args{"--settings", settings()};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const auto run = test::ToolProcess(args, {}, alone).finish();
    if (row.here) {
      const auto whole = tervala(row.args);
      EXPECT_EQ(std::tie(run.status, run.out, run.err), std::tie(whole.status, whole.out, whole.err))
          << row.args.back();
    } else {
      EXPECT_NE(run.err.find("cannot run '"), std::string::npos) << row.args.back() << ": " << run.err;
    }
  }
}

// --dpop binds the granted token to a new key kept with it: its header comes only as the pair of
// one request, a fresh proof each time, and never from the tool alone, which cannot sign.
TEST_F(TokenCli, DpopBindsTheTokenAndGetPrintsTheHeaderPairOfOneRequest) {
  const std::string bound =
      R"({"access_token":"bound","token_type":"DPoP","expires_in":3600,"refresh_token":"r","scope":"s"})";
  endpoint.setReply(Reply::answer(200, bound));
  for (const auto& [more, problem] : std::vector<std::pair<Args, std::string>>{
           {{"--dpop-alg", "EdDSA"}, "tervala: --dpop-alg needs --dpop\n"},
           {{"--dpop", "--dpop-alg", "RS256"}, "tervala: --dpop-alg takes ES256 or EdDSA, not 'RS256'\n"}}) {
    EXPECT_EQ(tervala(grant("client", more)).err.substr(0, problem.size()), problem);
  }
  EXPECT_EQ(tervala(grant("client", {"--dpop", "--dpop-alg", "EdDSA", "--store", "--file-store"})).status, 0);
  EXPECT_TRUE(endpoint.requests().back().header("DPoP"));
  SettingsStore store(settings());
  EXPECT_EQ(OAuthToken::retrieve(store)->proofKey()->algorithm(), "EdDSA");

  const auto header = tervala({"token", "get", "--header"});
  EXPECT_EQ(header.status, 1);
  EXPECT_EQ(header.out, "");
  EXPECT_EQ(header.err.find("tervala: the stored token is DPoP-bound: give --method and --url"), 0U);
  std::set<std::string> proofs;
  for (int call = 0; call < 2; ++call) {
    const auto pair =
        tervala({"token", "get", "--header", "--method", "GET", "--url", "https://rs.example/x"});
    ASSERT_EQ(pair.status, 0) << pair.err;
    const auto lines = pair.out.find("\nDPoP: ");
    EXPECT_EQ(pair.out.substr(0, lines), "Authorization: DPoP bound");
    EXPECT_TRUE(proofs.insert(pair.out.substr(lines)).second);
  }
  const auto alone = (folder.path() / "tervala").string();
  std::filesystem::copy_file(TERVALA_CLI_PATH, alone);
  const auto handed = test::ToolProcess({"--settings", settings(), "token", "get"}, {}, alone).finish();
  EXPECT_NE(handed.err.find("cannot run '"), std::string::npos) << handed.err;

  // token curl sends the same pair, the token on no command line.
  const auto curl = [&] {
    EXPECT_EQ(
        tervala({"token", "curl", "--method", "PUT", endpoint.url("/res"), "--", "-s", "-o", "/dev/null"})
            .status,
        0);
    return endpoint.requests().back();
  };
  const auto sent = curl();
  EXPECT_EQ(std::tie(sent.method, sent.path), std::tie("PUT", "/res"));
  EXPECT_EQ(sent.header("Authorization"), "DPoP bound");
  EXPECT_TRUE(sent.header("DPoP"));

  endpoint.setReply(Reply{});  // a server that binds nothing grants a bearer token
  const auto bearer = tervala(grant("client", {"--dpop", "--store", "--file-store"}));
  EXPECT_EQ(bearer.err,
            "tervala: the server granted a Bearer token, not a DPoP-bound one: it binds no tokens to keys\n");
  EXPECT_EQ(tervala({"token", "get", "--method", "GET", "--url", "https://rs.example/x"}).out,
            "Authorization: Bearer test-access\n");
  EXPECT_EQ(curl().header("Authorization"), "Bearer test-access");
  const auto cleartext = tervala({"token", "curl", "http://rs.example/x"});
  EXPECT_EQ(cleartext.status, 2);
  EXPECT_NE(cleartext.err.find("refusing to send the token over plain http"), std::string::npos);
}

// Every option `token get` lists works: --auth authenticates the refresh as the grants do, and
// --issuer's metadata names the token endpoint.
TEST_F(TokenCli, GetRefreshesWithAuthAndAtTheIssuersTokenEndpoint) {
  serveByPath();
  plant("old", std::chrono::seconds(10));
  const auto basic = tervala(grant("get", {"--auth", "basic", "--client-secret", "s3"}));
  ASSERT_EQ(basic.status, 0) << basic.err;
  EXPECT_EQ(test::basicCredentials(endpoint.requests().back()),
            (std::pair<std::string, std::string>{"cli", "s3"}));
  EXPECT_EQ(endpoint.requests().back().field("client_secret"), std::nullopt);
  plant("old", std::chrono::seconds(10));
  EXPECT_EQ(tervala({"token", "get"}).err,
            "tervala: cannot get a token: the stored token needs a refresh, which needs --url or --issuer\n");
  const auto found = tervala({"token", "get", "--issuer", endpoint.url(""), "--client-id", "cli"});
  EXPECT_EQ(found.out, "test-access\n") << found.err;
  EXPECT_EQ(endpoint.requests().back().path, "/token");
  EXPECT_EQ(endpoint.requests().back().field("refresh_token"), "spent");
}

// A login whose reply grants no refresh token stores the token all the same (the tool reads
// replies leniently); once it is spent, `token get` says that only a new login helps, and sends
// nothing, whether or not it was told where to refresh.
TEST_F(TokenCli, GetAsksForANewLoginWhenTheSpentTokenHasNoRefreshToken) {
  serveByPath();
  const std::string issuer = endpoint.url("");
  for (const auto& [login, expiresIn, where, when] :
       std::vector<std::tuple<Args, std::string, Args, std::string>>{
           {grant("password", {"--username", "alice", "--password-stdin", "--store"}),
            "0",
            {"--url", endpoint.url()},
            "has expired"},
           {grant("code", {"--code", "c", "--store"}),
            "0",
            {"--issuer", issuer, "--client-id", "cli"},
            "has expired"},
           {{"token", "device", "--issuer", issuer, "--client-id", "cli", "--no-qr", "--store"},
            "30",
            {},
            "expires within a minute"},
       }) {
    SCOPED_TRACE(login[1]);
    routes["/token"] = Reply::answer(
        200, R"({"access_token":"AT","token_type":"bearer","scope":"s","expires_in":)" + expiresIn + "}");
    const auto stored = tervala(login, "pw\n");
    ASSERT_EQ(stored.status, 0) << stored.err;
    SettingsStore store(settings());
    EXPECT_EQ(OAuthToken::retrieve(store)->refreshToken(), std::optional<std::string>(""));
    const std::size_t sent = endpoint.requests().size();
    Args get{"token", "get"};
    get.insert(get.end(), where.begin(), where.end());
    const auto run = tervala(get);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "tervala: cannot get a token: the stored token " + when +
                           " and has no refresh token; log in again (tervala token login, or the grant "
                           "that stored it)\n");
    EXPECT_EQ(endpoint.requests().size(), sent);
  }
}

// --cacert trusts the file's certificates, only for their host, and only as servers: a leaf whose
// extended key usage leaves out serverAuth is no server.
TEST_F(TokenCli, CacertTrustsTheFilesCertificatesOnlyForTheirHostAndAsServers) {
  const TokenEndpoint secure(TestCertificate::Kind::loopback);
  const auto pem = (folder / "server.pem").string();
  secure.certificate().writePem(pem);
  const auto other = (folder / "other.pem").string();
  TestCertificate::make(TestCertificate::Kind::loopback).writePem(other);
  EXPECT_EQ(tervala(grant("code", {"--code", "x", "--cacert", pem}, &secure)).status, 0);
  EXPECT_EQ(tervala(grant("code", {"--code", "x", "--cacert", other}, &secure)).status, 1);
  EXPECT_EQ(secure.requests().size(), 1U);
  for (const auto& [kind, host, decision] :
       {std::tuple{TestCertificate::Kind::loopback, "127.0.0.1", ServerTrustDecision::accept},
        std::tuple{TestCertificate::Kind::loopback, "192.0.2.1", ServerTrustDecision::reject},
        std::tuple{TestCertificate::Kind::clientOnly, "127.0.0.1", ServerTrustDecision::reject}}) {
    const auto certificate = TestCertificate::make(kind);
    certificate.writePem(folder / "ca.pem");
    const auto trust = cli::CertificateFileTrust::load(folder / "ca.pem");
    ASSERT_TRUE(trust);
    EXPECT_EQ(trust->evaluateServerTrust({certificate.der()}, host, false), decision) << host;
  }
}

// While the request waits, another local user's process list shows no secret of the command line;
// --timeout then ends the run long before the library's default of 30 s.
TEST_F(TokenCli, SecretsOnTheCommandLineAreBlankedWhileTheRequestRuns) {
  endpoint.setReply(Reply::silent());
  test::ToolProcess tool({"--settings", settings(), "token", "password", "--url", endpoint.url(),
                          "--client-id", "cli", "--username", "alice", "--password", "PW-SECRET",
                          "--client-secret=CS-SECRET", "--timeout", "1"});
  await([&] { return !endpoint.requests().empty(); });
  ASSERT_EQ(endpoint.requests().size(), 1U);
  std::ifstream cmdline("/proc/" + std::to_string(tool.pid()) + "/cmdline");
  const std::string seen((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  EXPECT_NE(seen.find("--password"), std::string::npos);
  EXPECT_EQ(seen.find("PW-SECRET"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("CS-SECRET"), std::string::npos) << seen;
  EXPECT_NE(endpoint.requests()[0].body.find("password=PW-SECRET"), std::string::npos);
  const auto run = tool.finish();
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.out.find("The request timed out."), std::string::npos) << run.out;
}

TEST_F(TokenCli, AProfileRemembersItsAccountKeepsItsOwnTokenAndForgetsIt) {
  const Args login{"token", "password", "--username", "alice", "--password-stdin", "--profile", "work"};
  Args first = login;
  first.insert(first.end(), {"--url", endpoint.url(), "--client-id", "c", "--scope", "read"});
  ASSERT_EQ(tervala(first, "pw\n").status, 0);
  EXPECT_EQ(tervala({"token", "show"}).status, 1) << "the standard entry stays untouched";
  EXPECT_EQ(tervala({"token", "show", "--profile", "home"}).status, 1) << "each profile has its own";

  // A server that keeps its refresh token and names no scope: the profile supplies the rest.
  endpoint.setReply(Reply::answer(200, R"({"access_token":"A2","token_type":"bearer","expires_in":"60"})"));
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(tervala({"token", "refresh", "--profile", "work"}).status, 0);
    const auto sent = endpoint.requests().back();
    EXPECT_EQ(sent.field("client_id"), "c");
    EXPECT_EQ(sent.field("scope"), "read");
    EXPECT_EQ(sent.field("refresh_token"), "test-refresh");
  }
  const auto token = nlohmann::json::parse(tervala({"token", "show", "--profile", "work", "--json"}).out);
  EXPECT_EQ(token["access_token"], "A2");
  EXPECT_EQ(token["scope"], nlohmann::json::array({"read"}));

  // Logout revokes the refresh token first with the profile's client id; a refusal still forgets
  // the token and says so.
  const Args logout{"token", "logout", "--profile", "work", "--revoke-url", endpoint.url("/revoke")};
  endpoint.setReply(Reply::answer(503, ""));
  EXPECT_EQ(tervala(logout).status, 1);
  EXPECT_EQ(tervala({"token", "show", "--profile", "work"}).status, 1) << "forgotten although not revoked";
  endpoint.setReply(Reply{});
  ASSERT_EQ(tervala(login, "pw\n").status, 0) << "the account outlives the token: no --url needed";
  EXPECT_EQ(tervala(logout).status, 0);
  const auto revocation = endpoint.requests().back();
  EXPECT_EQ(revocation.path, "/revoke");
  EXPECT_EQ(revocation.field("token"), "test-refresh");
  EXPECT_EQ(revocation.field("token_type_hint"), "refresh_token");
  EXPECT_EQ(revocation.field("client_id"), "c");
  EXPECT_EQ(tervala({"token", "show", "--profile", "work"}).err,
            "tervala: no stored token for profile work\n");
  EXPECT_EQ(tervala(logout).status, 1);
}

// --output rfc6749 prints the token endpoint's own shape for jq: on failure "error" and
// "error_description" on standard output, exit 1. Each row: the reply, more arguments, the exit
// status, the JSON printed (a numeric expires_in within ten seconds of 3600 is read as 3600).
TEST_F(TokenCli, OutputRfc6749PrintsTheTokenEndpointsShape) {
  struct Row {
    Reply answer;
    int status;
    std::string json;
    Args more{};
  };
  const auto reply = [](int status, std::string body) { return Reply::answer(status, std::move(body)); };
  for (
      const auto& [answer, status, json, more] : std::vector<Row>{
          {Reply{}, 0,
           R"({"access_token":"test-access","expires_in":3600,"refresh_token":"test-refresh","scope":"read",)"
           R"("token_type":"Bearer"})"},
          {reply(200, R"({"access_token":"A","token_type":"bearer","refresh_token":""})"), 0,
           R"({"access_token":"A","token_type":"Bearer"})"},
          {reply(400, R"({"error":"invalid_grant","error_description":"Spent"})"), 1,
           R"({"error":"invalid_grant","error_description":"Spent"})"},
          {reply(400, R"({"error":"invalid_client"})"), 1, R"({"error":"invalid_client"})"},
          {reply(200, R"({"access_token":"A","token_type":"bearer","refresh_token":"R"})"),
           1,
           R"({"error":"invalid_response","error_description":"Invalid or missing OAuth token data received."})",
           {"--strict"}},
          {reply(502, "<html>"), 1,
           R"({"error":"invalid_response","error_description":"The reply is not valid JSON: parse error at line 1, )"
           R"(column 1: syntax error while parsing value - invalid literal"})"},
          {Reply{},
           1,
           R"({"error":"request_failed","error_description":"Could not connect to the server."})",
           {"--url", "http://127.0.0.1:1/token"}},
      }) {
    endpoint.setReply(answer);
    Args args{"token", "code", "--client-id", "cli", "--code", "c", "--output", "rfc6749"};
    args.insert(args.end(), more.begin(), more.end());
    if (std::find(more.begin(), more.end(), "--url") == more.end()) {
      args.insert(args.end(), {"--url", endpoint.url()});
    }
    const auto run = tervala(args);
    EXPECT_EQ(run.status, status) << json << run.err;
    auto printed = nlohmann::json::parse(run.out, nullptr, false);
    if (printed.contains("expires_in") && printed["expires_in"].is_number() &&
        std::abs(printed["expires_in"].get<int>() - 3600) <= 10) {
      printed["expires_in"] = 3600;
    }
    EXPECT_EQ(printed, nlohmann::json::parse(json)) << run.out;
  }
  EXPECT_EQ(tervala(grant("code", {"--code", "c", "--output", "yaml"})).err,
            "tervala: --output takes tervala or rfc6749, not 'yaml'\n");
}

// What a hostile server sends reaches the terminal escaped, in every command and in --debug, and
// a reply that is no JSON is masked in the debug lines as a JSON one is. Rows: the path that
// answers, its reply, the command, and a piece of what the tool must write instead.
TEST_F(TokenCli, AHostileServersTextsReachTheTerminalEscaped) {
  serveByPath();
  const std::string issuer = endpoint.url("");
  const Args code = grant("code", {"--code", "c"});
  Args debugCode = code;
  debugCode.insert(debugCode.begin(), "--debug");
  for (const auto& [path, reply, args, shown] :
       std::vector<std::tuple<std::string, Reply, Args, std::string>>{
           {"/token", Reply::answer(200, "\x1b]0;title\x07\x1b[2J"), debugCode, "OAuth response body: ***\n"},
           {"/token", Reply::answer(400, "{\"error\":\"\x1b]0;t\x07\xC2\x9B\xFF\"}"), debugCode,
            "OAuth response body: {\"error\":\"\\u001b]0;t\\u0007\\u009b\xEF\xBF\xBD\"}"},
           {"/token",
            Reply::answer(200, "access_token=AT-secret&token_type=bearer&refresh_token=RT-secret&scope=r"),
            debugCode, "OAuth response body: access_token=***&token_type=bearer&refresh_token=***&scope=r\n"},
           {"/token", Reply::answer(400, R"({"error":"e","error_description":"a\u202eb\u009bc"})"), code,
            R"("error_description":"a\u202eb\u009bc")"},
           {"/token",
            Reply::answer(
                200,
                R"({"access_token":"A","token_type":"bearer","refresh_token":"R","scope":"r\u202e\u2028"})"),
            code, R"("scope":"r\u202e\u2028")"},
           {"/revoke",
            Reply::answer(400, R"({"error":"e","error_description":"\u009b2J\u202e"})"),
            {"token", "revoke", "--token", "t", "--issuer", issuer, "--client-id", "c"},
            R"("error_description":"\u009b2J\u202e")"},
           {"/.well-known/oauth-authorization-server",
            Reply::answer(200, R"({"issuer":")" + issuer + R"(","token_endpoint":")" + issuer +
                                   R"(/token","authorization_endpoint":"http://127.0.0.1/\u202eevil",)"
                                   R"("response_types_supported":["code"]})"),
            {"token", "login", "--issuer", issuer, "--client-id", "c", "--no-browser", "--timeout", "1"},
            R"("authorization_endpoint" is not an http(s) URL)"},
       }) {
    SCOPED_TRACE(shown);
    const Reply kept = routes[path];
    routes[path] = reply;
    const auto run = tervala(args);
    routes[path] = kept;
    const std::string written = run.out + run.err;
    EXPECT_NE(written.find(shown), std::string::npos) << written;
    EXPECT_EQ(written.find("-secret"), std::string::npos) << written;
    for (std::size_t at = 0; at < written.size();) {
      const auto point = platform::readCodePoint(written, at);
      if (!point || (point->value != '\n' && platform::isHiddenCharacter(point->value))) {
        ADD_FAILURE() << "unescaped at " << at << ": " << written;
        break;
      }
      at += point->length;
    }
  }
}

TEST_F(TokenCli, InterruptCancelsTheDeviceWaitWithOneLine) {
  serveByPath();
  routes["/token"] = Reply::answer(400, R"({"error":"authorization_pending"})");
  test::ToolProcess tool({"--settings", settings(), "token", "device", "--device-url",
                          endpoint.url("/device"), "--url", endpoint.url("/token"), "--client-id", "c"});
  await([&] { return !endpoint.requests().empty(); });  // interrupted only once it waits
  ASSERT_EQ(::kill(tool.pid(), SIGINT), 0);
  const auto outcome = tool.finish();
  EXPECT_EQ(outcome.status, 128 + SIGINT);
  EXPECT_NE(outcome.err.find("\ntervala: cancelled\n"), std::string::npos) << outcome.err;
}

// `token login`: the test plays the browser against a loopback authorization server and the
// tool's own redirect listener. A GET the way a browser sends it, redirects not followed; null
// when nobody answers.
httplib::Result browse(const std::string& url) {
  const std::size_t path = url.find('/', url.find("//") + 2);
  httplib::Client browser(url.substr(0, path));
  browser.set_url_encode(false);  // a browser sends the Location as the server wrote it
  browser.set_connection_timeout(std::chrono::seconds(5));
  browser.set_read_timeout(std::chrono::seconds(10));
  return browser.Get(url.substr(path));
}

// The real binary on a pseudo-terminal of its own, as a user at a terminal runs it: a missing
// password is asked for there with echo off, and the echo is back after the answer and after
// Ctrl-C, which ends the tool as the signal does.
TEST_F(TokenCli, AMissingPasswordIsAskedOnTheTerminalWithoutEcho) {
  for (const bool interrupt : {false, true}) {
    auto args = grant("password", {"--username", "alice"});
    args.insert(args.begin(), {TERVALA_CLI_PATH, "--settings", settings()});
    std::vector<char*> argv;
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);  // the child's own terminal
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    std::string shown;
    const auto readUntil = [&](std::string_view wanted) {  // "" reads to the end
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      pollfd ready{master, POLLIN, 0};
      std::array<char, 512> buffer{};
      while ((wanted.empty() || shown.find(wanted) == std::string::npos) &&
             std::chrono::steady_clock::now() < deadline && ::poll(&ready, 1, 100) >= 0) {
        const ssize_t got =
            (ready.revents & (POLLIN | POLLHUP)) != 0 ? ::read(master, buffer.data(), 512) : 0;
        if (got < 0 || (got == 0 && (ready.revents & POLLHUP) != 0)) {
          return;  // the terminal's other end is closed
        }
        shown.append(buffer.data(), static_cast<std::size_t>(got));
      }
    };
    readUntil("Password for alice: ");
    termios asking{};
    ASSERT_EQ(::tcgetattr(master, &asking), 0);
    EXPECT_EQ(asking.c_lflag & ECHO, 0U) << shown;
    const std::string typed = interrupt ? "\x03" : "s3cret\n";
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    readUntil("");
    int status = 0;
    ::waitpid(pid, &status, 0);
    termios after{};
    ASSERT_EQ(::tcgetattr(master, &after), 0);
    ::close(master);
    EXPECT_NE(after.c_lflag & ECHO, 0U);
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
    if (interrupt) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << shown;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
      ASSERT_FALSE(endpoint.requests().empty());
      EXPECT_EQ(endpoint.requests().back().field("password"), "s3cret");
    }
  }
}

// Follows the one-time address the tool shows through the authorization server to the
// listener's callback, which it returns; empty when a step did not redirect.
std::string callbackOf(const std::string& start) {
  const auto toServer = browse(start);
  if (!toServer || toServer->status != 302) {
    return {};
  }
  const auto approval = browse(toServer->get_header_value("Location"));
  return approval && approval->status == 302 ? approval->get_header_value("Location") : std::string();
}

TEST_F(TokenCli, LoginAcceptsExactlyOneCallbackOfItsOwn) {
  struct Case {
    std::string name;
    bool denying;  // the user refuses at the authorization server
    bool follow;   // the browser follows the redirect at all
    Args more;
    int status;
    std::string output;  // a part of standard output or error
    bool stored;
  };
  test::AuthorizationServer server;
  for (const auto& row : std::vector<Case>{
           {"StraysIgnoredAndStoredByDefault", false, true, {}, 0, R"("access_token":")", true},
           {"NotStoredWhenTold", false, true, {"--no-store"}, 0, R"("access_token":")", false},
           {"Denied", true, true, {}, 1, "The user said no", false},
           {"NoCallbackTimesOut", false, false, {}, 1, "no login callback", false},
       }) {
    SCOPED_TRACE(row.name);
    server.setDenying(row.denying);
    const auto settings = (folder / (row.name + ".sqlite3")).string();
    Args args{
        "--settings", settings, "token", "login", "--no-browser", "--auth-url", server.url("/authorize")};
    args.insert(args.end(), {"--url", server.url("/token"), "--client-id", "cli", "--scope", "read",
                             "--timeout", row.follow ? "10" : "1"});
    args.insert(args.end(), row.more.begin(), row.more.end());
    test::ToolProcess tool(args);
    // The URL the user would open: the last line once it is whole.
    const std::string shown =
        tool.readUntil([](const auto& so) {
              return so.err.find("\nhttp") != std::string::npos && so.err.ends_with('\n');
            })
            .err;
    const auto at = shown.find("\nhttp");
    ASSERT_NE(at, std::string::npos) << shown;
    const std::string start = shown.substr(at + 1, shown.size() - at - 2);
    EXPECT_EQ(start.find("state="), std::string::npos) << "the one-time address holds no state";
    std::string callback;
    if (row.follow) {
      callback = callbackOf(start);
      ASSERT_FALSE(callback.empty());
      // Before the real callback: the start address again, another path, the right path with a
      // forged state.
      const auto listener = callback.substr(0, callback.find("/callback"));
      for (const auto& [stray, answer] : {std::pair{start.substr(listener.size()), 410},
                                          {"/favicon.ico", 404},
                                          {"/callback?code=f&state=g", 400}}) {
        const auto reply = browse(listener + stray);
        EXPECT_TRUE(reply && reply->status == answer) << stray;
      }
      const auto page = browse(callback);
      ASSERT_TRUE(page);
      EXPECT_EQ(page->status, row.denying ? 400 : 200);
    }
    const auto run = tool.finish();
    EXPECT_EQ(run.status, row.status) << run.err;
    EXPECT_NE((run.out + run.err).find(row.output), std::string::npos) << run.out << run.err;
    if (!callback.empty()) {
      EXPECT_FALSE(browse(callback)) << "a second callback found the listener still open";
    }
    SettingsStore store(settings);
    EXPECT_EQ(OAuthToken::retrieve(store) != nullptr, row.stored);
  }
}

// What other users of the host could do to a login: read the browser's argv (a one-time address
// only, no state), its environment (no TERVALA_ variable, so no client secret), answer the
// listener (another user's connection is closed unread), or hold it with idle connections (read
// side by side: the real callback goes through at once).
TEST_F(TokenCli, LoginKeepsOtherUsersOut) {
  test::AuthorizationServer server;
  server.setClientSecret("cli", "s3cret");
  const auto seen = (folder / "browser.txt").string();
  static_cast<void>(file(
      "xdg-open",
      "#!/bin/sh\n{ printf '%s\\n' \"$@\"; env; } > " + seen + ".part; mv " + seen + ".part " + seen + "\n",
      0700));
  test::ToolProcess tool(
      {"--settings", settings(), "token", "login", "--scope", "read", "--auth-url", server.url("/authorize"),
       "--url", server.url("/token"), "--client-id", "cli", "--timeout", "20"},
      {"PATH=" + folder.path().string() + ":" + std::getenv("PATH"), "TERVALA_CLIENT_SECRET=s3cret",
       "TERVALA_PASSWORD=unused", "DISPLAY=:7"});
  await([&] { return std::filesystem::exists(seen); });
  std::ifstream browserSaw(seen);
  const std::string handed((std::istreambuf_iterator<char>(browserSaw)), std::istreambuf_iterator<char>());
  const std::string start = handed.substr(0, handed.find('\n'));
  ASSERT_TRUE(start.starts_with("http://127.0.0.1:")) << handed;
  for (const auto* never : {"state=", "code_challenge", "s3cret", "unused", "TERVALA_"}) {
    EXPECT_EQ(handed.find(never), std::string::npos) << never;
  }
  EXPECT_NE(handed.find("\nDISPLAY=:7\n"), std::string::npos) << handed;

  sockaddr_in listener{};
  listener.sin_family = AF_INET;
  listener.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  listener.sin_port = htons(static_cast<std::uint16_t>(std::stoi(start.substr(17))));
  const auto connected = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&listener), sizeof listener), 0);
    return fd;
  };
  if (::geteuid() == 0) {
    // Another user asks for the start address: the connection closes with no answer.
    const std::string ask = "GET " + start.substr(start.find("/start/")) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    const auto stranger = [&] {
      char answer = 0;
      const bool other = ::setuid(65534) == 0;
      const int fd = connected();
      ::send(fd, ask.data(), ask.size(), 0);
      pollfd readable{fd, POLLIN, 0};
      return other && ::poll(&readable, 1, 5000) == 1 && ::recv(fd, &answer, 1, 0) <= 0 ? 0 : 1;
    };
    EXPECT_EQ(test::runInChild(stranger, std::chrono::seconds(10)), 0)
        << "another user's request was answered";
  }
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(connected());
  }
  const auto callback = callbackOf(start);
  ASSERT_FALSE(callback.empty());
  const auto began = std::chrono::steady_clock::now();
  const auto page = browse(callback);
  const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began);
  std::for_each(idle.begin(), idle.end(), ::close);
  ASSERT_TRUE(page && page->status == 200);
  EXPECT_LT(took.count(), 5000.0);
  RecordProperty("callbackMillisecondsWith100Idle", std::to_string(took.count()));
  const auto run = tool.finish();
  EXPECT_EQ(run.status, 0) << run.err;
  if (::geteuid() == 0) {
    EXPECT_NE(run.err.find("refused a connection of another user"), std::string::npos) << run.err;
  }
  SettingsStore store(settings());
  EXPECT_NE(OAuthToken::retrieve(store), nullptr);
}

// A secret read from the environment leaves it: no child of the tool inherits it.
TEST_F(TokenCli, ASecretReadFromTheEnvironmentIsForgotten) {
  std::vector<std::string> forgotten;
  const auto run = test::runTool(
      {"--settings", settings(), "token", "client", "--url", endpoint.url(), "--client-id", "c"}, "",
      {{"TERVALA_CLIENT_SECRET", "cs"}, {"TERVALA_PASSWORD", "p"}}, &forgotten);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(forgotten, std::vector<std::string>{"TERVALA_CLIENT_SECRET"});
}

// Revoke and inspect print what the server said; the device flow, found through the issuer, shows
// its code on standard error and prints the token. With --auth basic every one of them reaches a
// Basic-only server.
TEST_F(TokenCli, RevokeInspectAndDeviceAuthenticateAsTold) {
  serveByPath();
  const std::string details = R"({"active":true,"exp":1800000000,"scope":"a b","x":"\u001b"})";
  const auto answer = [](int status, std::string body) { return Reply::answer(status, std::move(body)); };
  // Each row: the command, whether with --auth basic, the introspection endpoint's answer, the exit
  // status, the output (the device flow's: its start).
  for (const auto& [command, basic, introspection, status, out] :
       std::vector<std::tuple<std::string, bool, Reply, int, std::string>>{
           {"revoke", false, Reply{}, 0, ""},
           {"revoke", true, Reply{}, 0, ""},
           {"inspect", false, answer(200, details), 0, details + "\n"},
           {"inspect", true, answer(200, R"({"active":false})"), 3, "{\"active\":false}\n"},
           {"inspect", false, answer(401, R"({"error":"invalid_client"})"), 1,
            R"({ "error_reason":"invalid_client","error_description":"invalid_client" })"
            "\n"},
           {"device", true, Reply{}, 0, R"({ "access_token":"test-access")"},
       }) {
    routes["/introspect"] = introspection;
    Args args{"token", command, "--issuer", endpoint.url(""), "--client-id", "c"};
    args.insert(args.end(), {command == "device" ? "--no-qr" : "--token=t1"});
    if (basic) {
      args.insert(args.end(), {"--client-secret", "cs", "--auth", "basic"});
    }
    const std::size_t before = endpoint.requests().size();
    const auto run = tervala(args);
    EXPECT_EQ(run.status, status) << command << run.err;
    EXPECT_TRUE(command == "device" ? run.out.starts_with(out) : run.out == out) << command << run.out;
    EXPECT_EQ(run.err.find("Open https://e.x/d and enter the code ABCD-EFGH\n") != std::string::npos,
              command == "device")
        << run.err;
    const auto requests = endpoint.requests();
    for (std::size_t at = before; basic && at < requests.size(); ++at) {
      if (requests[at].method == "POST") {
        EXPECT_EQ(requests[at].header("Authorization"), "Basic Yzpjcw==") << command << requests[at].path;
        EXPECT_FALSE(requests[at].field("client_secret")) << command << requests[at].path;
      }
    }
    EXPECT_EQ(requests.back().field(command == "device" ? "device_code" : "token"),
              command == "device" ? "dc" : "t1");
  }
  // With --dpop the polls prove the key; the device authorization request binds nothing.
  ASSERT_EQ(
      tervala({"token", "device", "--issuer", endpoint.url(""), "--client-id", "c", "--no-qr", "--dpop"})
          .status,
      0);
  const auto requests = endpoint.requests();
  EXPECT_TRUE(requests.back().header("DPoP"));
  EXPECT_FALSE(requests[requests.size() - 2].header("DPoP")) << requests[requests.size() - 2].path;
  EXPECT_NE(tervala({"token", "refresh", "--issuer", endpoint.url("/nobody"), "--client-id", "c",
                     "--refresh-token", "r1"})
                .err.find("no endpoints from issuer"),
            std::string::npos);
}

}  // namespace
}  // namespace tervala
