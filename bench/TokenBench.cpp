// Speed of the OAuth result, the token archive and the settings store.
//   parse + serializeToToken: target under 5 us
//   retrieve:                 target under 50 us
//   store:                    one SQLite transaction (its fsync dominates)
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>
#include <tervala/Debug.hpp>
#include <tervala/KeyedArchiver.hpp>
#include <tervala/KeyedUnarchiver.hpp>
#include <tervala/OAuthResult.hpp>
#include <tervala/OAuthToken.hpp>
#include <tervala/SettingsStore.hpp>

#include "support/TokenTestSupport.hpp"

namespace {

using tervala::OAuthResult;
using tervala::OAuthToken;
using tervala::SettingsStore;
namespace test = tervala::test;

const char* const typicalReplyText = R"({
  "access_token": "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwiZXhwIjoxODAwMDAwMDAwfQ.c2lnbmF0dXJl",
  "token_type": "bearer",
  "expires_in": 3600,
  "refresh_token": "tGzv3JOkF0XG5Qx2TlKWIA",
  "scope": "openid,profile,email",
  "id_token": "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJodHRwczovL2lkcC5leGFtcGxlIn0.c2ln"
})";

const nlohmann::json& typicalReply() {
  static const nlohmann::json reply = nlohmann::json::parse(typicalReplyText);
  return reply;
}

void ParseAndSerializeToToken(benchmark::State& state) {
  tervala::setDebugSink(nullptr);
  for (auto _ : state) {
    const auto result = OAuthResult::parse(typicalReply());
    auto token = result->serializeToToken();
    benchmark::DoNotOptimize(token);
  }
  tervala::resetDebugSink();
}
BENCHMARK(ParseAndSerializeToToken);

// The same from the reply's body text, as the token endpoint client does it.
void ParseBodyAndSerializeToToken(benchmark::State& state) {
  tervala::setDebugSink(nullptr);
  const std::string body = typicalReplyText;
  for (auto _ : state) {
    const auto result = OAuthResult::parse(nlohmann::json::parse(body));
    auto token = result->serializeToToken();
    benchmark::DoNotOptimize(token);
  }
  tervala::resetDebugSink();
}
BENCHMARK(ParseBodyAndSerializeToToken);

void SerializeToJson(benchmark::State& state) {
  tervala::setDebugSink(nullptr);
  const auto result = OAuthResult::parse(typicalReply());
  tervala::resetDebugSink();
  for (auto _ : state) {
    auto text = result->serializeToJson();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(SerializeToJson);

void ArchiveAndUnarchive(benchmark::State& state) {
  tervala::setDebugSink(nullptr);
  const auto token = OAuthResult::parse(typicalReply())->serializeToToken();
  tervala::resetDebugSink();
  for (auto _ : state) {
    const auto data = tervala::KeyedArchiver::archivedDataWithRootObject(*token);
    auto back = tervala::KeyedUnarchiver::unarchiveObjectWithData(*data);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(ArchiveAndUnarchive);

void Unarchive(benchmark::State& state) {
  tervala::setDebugSink(nullptr);
  const auto token = OAuthResult::parse(typicalReply())->serializeToToken();
  tervala::resetDebugSink();
  const auto data = tervala::KeyedArchiver::archivedDataWithRootObject(*token);
  for (auto _ : state) {
    auto back = tervala::KeyedUnarchiver::unarchiveObjectWithData(*data);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(Unarchive);

void Store(benchmark::State& state) {
  const test::TemporaryFolder folder;
  SettingsStore settings(folder / "settings.sqlite3");
  tervala::setDebugSink(nullptr);
  const auto token = OAuthResult::parse(typicalReply())->serializeToToken();
  tervala::resetDebugSink();
  for (auto _ : state) {
    if (!token->store(settings)) {
      state.SkipWithError("store failed");
      break;
    }
  }
}
BENCHMARK(Store)->Unit(benchmark::kMicrosecond);

void Retrieve(benchmark::State& state) {
  const test::TemporaryFolder folder;
  SettingsStore settings(folder / "settings.sqlite3");
  tervala::setDebugSink(nullptr);
  const auto token = OAuthResult::parse(typicalReply())->serializeToToken();
  tervala::resetDebugSink();
  if (!token->store(settings)) {
    state.SkipWithError("store failed");
    return;
  }
  for (auto _ : state) {
    auto back = OAuthToken::retrieve(settings);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(Retrieve)->Unit(benchmark::kMicrosecond);

void StoreAndRetrieve(benchmark::State& state) {
  const test::TemporaryFolder folder;
  SettingsStore settings(folder / "settings.sqlite3");
  tervala::setDebugSink(nullptr);
  const auto token = OAuthResult::parse(typicalReply())->serializeToToken();
  tervala::resetDebugSink();
  for (auto _ : state) {
    const bool stored = token->store(settings);
    auto back = OAuthToken::retrieve(settings);
    if (!stored || !back) {
      state.SkipWithError("store or retrieve failed");
      break;
    }
  }
}
BENCHMARK(StoreAndRetrieve)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
