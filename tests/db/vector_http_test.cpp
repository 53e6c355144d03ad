// The HTTP embedding providers against a server on 127.0.0.1: what goes over the wire, what comes
// back, and every way a request fails, with the key kept out of every message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "db/vector.hpp"
#include "support/process.hpp"
#include "vector_server_helpers.hpp"

using ::testing::HasSubstr;
using ::testing::Not;
using veltrosan::Value;
using veltrosan::db::dovector;
using veltrosan::db::embed_ollama;
using veltrosan::db::embed_openai_compatible;
using veltrosan::db::setvector;
using veltrosan::testing::answer;
using veltrosan::testing::LoopbackServer;
using veltrosan::testing::run_process;
using veltrosan::testing::TempDir;

namespace {

const std::string kKey = "sk-test-0123456789abcdef";

// The message of the exception `call` throws, or "no failure".
std::string failure_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

std::string header(const veltrosan::testing::SeenRequest& r, const std::string& name) {
    const auto it = r.headers.find(name);
    return it == r.headers.end() ? "(none)" : it->second;
}

TEST(VectorHttp, OllamaSendsModelInputAndPassedOptions) {
    LoopbackServer server(answer(200, R"({"model":"nomic","embeddings":[[0.5,-1,2.25]]})"));
    setvector("cfg",
              Value::map({
                  {"ollama", Value::map({{"base_url", server.url() + "/"},
                                         {"timeout", 5},
                                         {"keep_alive", "5m"},
                                         {"options", Value::map({{"num_ctx", 512}})}})},
                  {"vector3", Value::map({{"mode", "ollama"}, {"model", "nomic"}, {"truncate", true}})},
              }));
    const Value v = dovector("cfg", "vector3", "Olá, mundo");
    EXPECT_EQ(v.repr(), "[0.5, -1.0, 2.25]");
    ASSERT_EQ(server.requests().size(), 1u);
    const auto seen = server.requests();
    const auto& r = seen[0];
    EXPECT_EQ(r.path, "/api/embed");
    EXPECT_EQ(
        r.body,
        R"({"model":"nomic","input":"Olá, mundo","keep_alive":"5m","options":{"num_ctx":512},"truncate":true})");
    EXPECT_EQ(header(r, "Authorization"), "(none)");
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
}

TEST(VectorHttp, OpenAiCompatibleSendsTheBearerKeyAndHeaders) {
    LoopbackServer server(answer(200, R"({"object":"list","data":[{"embedding":[1,2,3],"index":0}]})"));
    setvector(
        "cfg",
        Value::map({
            {"openrouter", Value::map({{"base_url", server.url() + "/api/v1"},
                                       {"api_key", kKey},
                                       {"headers", Value::map({{"X-Title", "veltrosan"}})}})},
            {"vector3", Value::map({{"mode", "openrouter"}, {"model", "text-embed"}, {"dimensions", 3}})},
        }));
    EXPECT_EQ(dovector("cfg", "vector3", "hello").repr(), "[1.0, 2.0, 3.0]");
    ASSERT_EQ(server.requests().size(), 1u);
    const auto seen = server.requests();
    const auto& r = seen[0];
    EXPECT_EQ(r.path, "/api/v1/embeddings");
    EXPECT_EQ(r.body, R"({"model":"text-embed","input":"hello","dimensions":3})");
    EXPECT_EQ(header(r, "Authorization"), "Bearer " + kKey);
    EXPECT_EQ(header(r, "X-Title"), "veltrosan");
}

// Provider options first in their order, entry parameters over them, new ones after; the provider
// options stay as they were for the next type.
TEST(VectorHttp, EntryParametersLieOverProviderOptions) {
    LoopbackServer server(answer(200, R"({"embeddings":[[1]]})"));
    const Value config = Value::map({
        {"ollama", Value::map({{"base_url", server.url()}, {"a", 1}, {"b", 2}, {"model", "base"}})},
        {"vector1", Value::map({{"mode", "ollama"}, {"c", 3}, {"b", 20}, {"model", "m"}})},
        {"vector01", Value::map({{"mode", "ollama"}})},
    });
    setvector("cfg", config);
    dovector("cfg", "vector1", "x");
    dovector("cfg", "vector01", "y");
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0].body, R"({"model":"m","input":"x","a":1,"b":20,"c":3})");
    EXPECT_EQ(server.requests()[1].body, R"({"model":"base","input":"y","a":1,"b":2})");

    // Without provider options the entry's parameters are all there is; "Ollama" sets nothing.
    setvector("cfg",
              Value::map({{"ollama", Value::map()},
                          {"Ollama", Value::map({{"base_url", "http://embeddings.example.invalid"}})},
                          {"vector2",
                           Value::map({{"mode", "ollama"}, {"base_url", server.url()}, {"model", "m"}})}}));
    dovector("cfg", "vector2", "z");
    ASSERT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.requests()[2].body, R"({"model":"m","input":"z"})");
}

TEST(VectorHttp, FailuresGiveStatusAndShortBodyWithoutSecrets) {
    const std::string long_body(1000, 'x');
    struct Case {
        std::string what;
        LoopbackServer::Reply reply;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"error status", answer(404, R"({"error":"model \"m\" not found"})"),
         R"(answered HTTP 404: {"error":"model \"m\" not found"})"},
        {"malformed body", answer(200, "embeddings: [1, 2]"),
         "answered with a malformed body: embeddings: [1, 2]"},
        {"no vector", answer(200, R"({"data":[]})"), R"(answered without an embedding: {"data":[]})"},
        {"empty vector", answer(200, R"({"data":[{"embedding":[]}]})"), "answered without an embedding"},
        {"vector of text", answer(200, R"({"data":[{"embedding":["1"]}]})"), "answered without an embedding"},
        {"long body cut", answer(500, long_body), "answered HTTP 500: " + long_body.substr(0, 200) + "..."},
        {"key echoed", answer(401, "invalid key " + kKey + "\nsecret-header"),
         "answered HTTP 401: invalid key *** ***"},
        {"timeout",
         [](const httplib::Request&, httplib::Response& res) {
             std::this_thread::sleep_for(std::chrono::milliseconds(1500));
             res.set_content(R"({"data":[{"embedding":[1]}]})", "application/json");
         },
         "timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackServer server(c.reply);
        const Value options = Value::map({{"base_url", server.url()},
                                          {"model", "m"},
                                          {"api_key", kKey},
                                          {"timeout", 0.3},
                                          {"headers", Value::map({{"X-Secret", "secret-header"}})}});
        const std::string text = failure_text([&] { embed_openai_compatible(options, "hello"); });
        EXPECT_THAT(text, HasSubstr(c.expected));
        EXPECT_THAT(text, HasSubstr("openrouter embeddings: "));
        EXPECT_THAT(text, Not(HasSubstr(kKey)));
        EXPECT_THAT(text, Not(HasSubstr("secret-header")));
    }
}

// A server that echoes the key inside its own JSON escapes it; the message masks every such form.
TEST(VectorHttp, KeyEchoedInEscapedFormsIsMasked) {
    struct Case {
        std::string key;
        std::string echoed;  // the body's JSON text of the key
    };
    const std::vector<Case> cases = {
        {R"(SECRET"KEY\x)", R"(SECRET\"KEY\\x)"},
        {"sk/abc/0123456789", R"(sk\/abc\/0123456789)"},
        {"chave-\xC3\xA7-secreta", R"(chave-\u00e7-secreta)"},
        {"chave-\xC3\xA7-secreta", "chave-\xC3\xA7-secreta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.echoed);
        LoopbackServer server(answer(401, R"({"error":"invalid api key: )" + c.echoed + R"("})"));
        const std::string text = failure_text([&] {
            embed_openai_compatible(
                Value::map({{"base_url", server.url()}, {"model", "m"}, {"api_key", c.key}}), "x");
        });
        EXPECT_THAT(text, HasSubstr(R"(answered HTTP 401: {"error":"invalid api key: ***"})"));
        EXPECT_THAT(text, Not(HasSubstr(c.echoed)));
    }
}

// A secret of a few characters is masked where it stands alone, never inside other words and
// numbers: the message stays readable.
TEST(VectorHttp, ShortSecretsAreMaskedAsWholeTokens) {
    LoopbackServer server(answer(
        401, R"({"error":"key 1 refused by 127.0.0.1 (v1.2); lang en, not en-GB; 10 tries","key":"1"})"));
    const Value options = Value::map({{"base_url", server.url()},
                                      {"model", "m"},
                                      {"api_key", "1"},
                                      {"headers", Value::map({{"Accept-Language", "en"}})}});
    EXPECT_THAT(
        failure_text([&] { embed_openai_compatible(options, "x"); }),
        HasSubstr(
            R"(answered HTTP 401: {"error":"key *** refused by 127.0.0.1 (v1.2); lang ***, not en-GB; 10 tries","key":"***"})"));

    std::string url;
    {
        LoopbackServer gone(answer(200, "{}"));
        url = gone.url();
    }
    const std::string refused = failure_text([&] {
        embed_openai_compatible(Value::map({{"base_url", url}, {"model", "m"}, {"api_key", "1"}}), "x");
    });
    EXPECT_THAT(refused, HasSubstr("request to " + url + "/embeddings failed: "));
    EXPECT_THAT(refused.substr(refused.find("failed: ")), HasSubstr("127.0.0.1"));
}

// A line break in the key would end the header early: what follows becomes a header of its own,
// or (a trailing one, as a YAML block scalar gives) the body arrives as a second request.
TEST(VectorHttp, AKeyWithALineBreakNeverLeaves) {
    for (const std::string& key : {kKey + "\r\nX-Injected: yes", kKey + "\n", "\n" + kKey}) {
        LoopbackServer server(answer(200, R"({"data":[{"embedding":[1]}]})"));
        const std::string text = failure_text([&] {
            embed_openai_compatible(
                Value::map({{"base_url", server.url()}, {"model", "m"}, {"api_key", key}}),
                "the call's text");
        });
        EXPECT_THAT(text, HasSubstr("openrouter embeddings: api_key holds a line break"));
        EXPECT_THAT(text, Not(HasSubstr(kKey)));
        EXPECT_TRUE(server.requests().empty()) << server.requests().size() << " requests";
    }
}

TEST(VectorHttp, RefusedConnectionIsAnUnexpectedFailure) {
    std::string url;
    {
        LoopbackServer gone(answer(200, "{}"));
        url = gone.url();
    }
    const std::string text = failure_text([&] {
        embed_ollama(Value::map({{"base_url", url}, {"model", "m"}, {"timeout", 2}}), "x");
    });
    EXPECT_THAT(text, HasSubstr("ollama embeddings: request to " + url + "/api/embed failed: "));
    EXPECT_THAT(text, HasSubstr("onnect"));
}

// No request leaves for these: the checks come before any connection.
TEST(VectorHttp, OptionsThatCannotBeSentSafelyOrAtAll) {
    struct Case {
        Value options;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {Value::map(
             {{"base_url", "http://embeddings.example.invalid/v1"}, {"model", "m"}, {"api_key", kKey}}),
         "refusing to send api_key over plain http to http://embeddings.example.invalid/v1/embeddings"},
        {Value::map({{"base_url", "http://user:" + kKey + "@embeddings.example.invalid"}, {"model", "m"}}),
         "refusing to send the credentials of base_url over plain http to "
         "http://embeddings.example.invalid/embeddings"},
        {Value::map({{"model", "m"}}), "base_url is required"},
        {Value::map({{"base_url", "embeddings.example.invalid"}, {"model", "m"}}), "base_url"},
        {Value::map({{"base_url", "ftp://127.0.0.1"}, {"model", "m"}}),
         "must start with http:// or https://"},
        {Value::map({{"base_url", "http://127.0.0.1:9"}}), "model is required"},
        {Value::map({{"base_url", "http://127.0.0.1:9"}, {"model", "m"}, {"timeout", "soon"}}),
         "timeout must be"},
        {Value::map({{"base_url", "http://127.0.0.1:9"}, {"model", "m"}, {"api_key", 12}}),
         "api_key must be text"},
        {Value::map({{"base_url", "http://127.0.0.1:9"},
                     {"model", "m"},
                     {"headers", Value::map({{"X-A", "1\r\nX-B: 2"}})}}),
         "header X-A holds a line break"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const std::string text = failure_text([&] { embed_openai_compatible(c.options, "x"); });
        EXPECT_THAT(text, HasSubstr(c.expected));
        EXPECT_THAT(text, Not(HasSubstr(kKey)));
    }
}

TEST(VectorHttp, KeyGoesToLoopbackOverPlainHttpAndLocalhostByName) {
    LoopbackServer server(answer(200, R"({"embeddings":[[3]]})"));
    const std::string url = "http://localhost:" + std::to_string(server.port());
    EXPECT_EQ(embed_ollama(Value::map({{"base_url", url}, {"model", "m"}, {"api_key", kKey}}), "x").repr(),
              "[3.0]");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(header(server.requests()[0], "Authorization"), "Bearer " + kKey);
}

// A certificate nobody vouches for is refused, so the key never reaches such a server.
TEST(VectorHttp, HttpsChecksTheCertificate) {
    TempDir dir;
    const auto made =
        run_process({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                     "-subj", "/CN=127.0.0.1", "-keyout", dir.file("key.pem"), "-out", dir.file("cert.pem")});
    ASSERT_EQ(made.status, 0) << made.err;
    LoopbackServer server(answer(200, R"({"data":[{"embedding":[1]}]})"), dir.file("cert.pem"),
                          dir.file("key.pem"));
    const std::string text = failure_text([&] {
        embed_openai_compatible(Value::map({{"base_url", server.url()}, {"model", "m"}, {"api_key", kKey}}),
                                "x");
    });
    EXPECT_THAT(text, HasSubstr("request to " + server.url() + "/embeddings failed: "));
    EXPECT_THAT(text, HasSubstr("certificate"));
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
