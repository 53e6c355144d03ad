// The HTTP embedding providers against a server on 127.0.0.1: what goes over the wire, what comes
// back, and every way a request fails, with the key kept out of every message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/base64.hpp"
#include "core/unicode.hpp"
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

// Ways a server writes a text back: each gives the text as it would stand inside a JSON string of
// the answer (or in a URL, for the percent forms).

// One UTF-16 code unit as a JSON escape.
std::string hex4(unsigned unit, bool upper) {
    char buf[7];
    std::snprintf(buf, sizeof buf, upper ? "\\u%04X" : "\\u%04x", unit);
    return buf;
}

// Every character as \uXXXX, beyond the BMP as a surrogate pair.
std::string json_every_character(const std::string& text, bool upper) {
    std::string out;
    for (const char32_t cp : veltrosan::unicode::decode(text)) {
        if (cp < 0x10000) {
            out += hex4(static_cast<unsigned>(cp), upper);
        } else {
            out +=
                hex4(0xD800 + ((cp - 0x10000) >> 10), upper) + hex4(0xDC00 + ((cp - 0x10000) & 0x3FF), upper);
        }
    }
    return out;
}

// A JSON writer's form: quotes, backslashes and controls escaped, non-ASCII as \uXXXX in the given
// case (or as it is), "/" as "\/" where asked, and the characters of `html` as \u00XX in upper case.
std::string json_written(const std::string& text, bool ascii, bool upper, bool slash, std::string_view html) {
    const std::string quoted = nlohmann::json(text).dump(-1, ' ', false);
    std::string out;
    for (const char32_t cp : veltrosan::unicode::decode(quoted.substr(1, quoted.size() - 2))) {
        if (ascii && cp >= 0x80) {
            out += json_every_character(veltrosan::unicode::encode(std::u32string(1, cp)), upper);
        } else if (cp < 0x80 && html.find(static_cast<char>(cp)) != std::string_view::npos) {
            out += hex4(static_cast<unsigned>(cp), true);
        } else if (slash && cp == U'/') {
            out += "\\/";
        } else {
            veltrosan::unicode::append_utf8(out, cp);
        }
    }
    return out;
}

// Every byte outside the unreserved URL characters as %XX.
std::string percent_encoded(const std::string& text, bool upper) {
    std::string out;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0 ||
            std::string_view("-._~").find(c) != std::string_view::npos) {
            out += c;
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, upper ? "%%%02X" : "%%%02x", static_cast<unsigned char>(c));
            out += buf;
        }
    }
    return out;
}

// Asserts that no run of 8 bytes of `secret` (the length from which a secret is masked anywhere)
// shows in `text`.
void expect_no_part_of(const std::string& text, const std::string& secret) {
    for (std::size_t i = 0; i + 8 <= secret.size(); ++i) {
        EXPECT_THAT(text, Not(HasSubstr(secret.substr(i, 8)))) << "part " << i << " of the secret shows";
    }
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
         R"(answered HTTP 404: {"error":"model "m" not found"})"},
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

// A server that echoes a secret writes it as its own writer likes: JSON escapes of any character in
// either hex case, HTML-safe escapes, percent-escapes, one inside the other. Whatever the form, the
// message shows neither it nor any run of the secret's bytes, and the rest of the answer decoded.
TEST(VectorHttp, SecretsEchoedInAnyEscapedFormAreMasked) {
    using Form = std::function<std::string(const std::string&)>;
    const std::vector<std::pair<std::string, Form>> forms = {
        {"as written", [](const std::string& t) { return t; }},
        {"JSON, lower-case hex",
         [](const std::string& t) { return json_written(t, true, false, false, ""); }},
        {"JSON, slashes escaped",
         [](const std::string& t) { return json_written(t, true, false, true, ""); }},
        {"JSON, upper-case hex", [](const std::string& t) { return json_written(t, true, true, false, ""); }},
        {"JSON, HTML-safe",
         [](const std::string& t) { return json_written(t, false, false, false, "+<>&'"); }},
        {"JSON, every character", [](const std::string& t) { return json_every_character(t, false); }},
        {"JSON, every character, upper case",
         [](const std::string& t) { return json_every_character(t, true); }},
        {"percent, upper case", [](const std::string& t) { return percent_encoded(t, true); }},
        {"percent, lower case", [](const std::string& t) { return percent_encoded(t, false); }},
        {"percent inside JSON",
         [](const std::string& t) {
             std::string out;
             for (const char c : percent_encoded(t, true)) {
                 out += c == '%' ? std::string("\\u0025") : std::string(1, c);
             }
             return out;
         }},
        {"JSON inside JSON (a proxy quoting its upstream)",
         [](const std::string& t) {
             return json_written(json_written(t, true, false, true, "+"), false, false, false, "");
         }},
    };
    const std::vector<std::string> keys = {
        "AbC+dEf/ghIj0123456789==",
        "chave-\xC3\xA7-\xF0\x9F\x98\x80-<&>'\"\\-0123456789",
        R"(SECRET"KEY\x)",
        // Escapes of its own, which the decoding of the answer around it decodes too.
        "pct%41-and-\\u0041-0123456789",
    };
    const std::string header_value =
        "h\xC3\xA9"
        "ader+value/0123";
    for (const std::string& key : keys) {
        for (const auto& [what, form] : forms) {
            SCOPED_TRACE(what + " of " + key);
            LoopbackServer server(answer(401, R"({"error":"invalid api key: )" + form(key) + R"(","seen":")" +
                                                  form(header_value) + R"("})"));
            const std::string text = failure_text([&] {
                embed_openai_compatible(Value::map({{"base_url", server.url()},
                                                    {"model", "m"},
                                                    {"api_key", key},
                                                    {"headers", Value::map({{"X-Secret", header_value}})}}),
                                        "x");
            });
            ASSERT_EQ(server.requests().size(), 1u);
            EXPECT_THAT(text,
                        HasSubstr(R"(answered HTTP 401: {"error":"invalid api key: ***","seen":"***"})"));
            for (const std::string& secret : {key, header_value}) {
                EXPECT_THAT(text, Not(HasSubstr(form(secret))));
                expect_no_part_of(text, secret);
            }
        }
    }
}

// What base_url carries beyond host and path (a password, a key in the query) and the Basic
// credentials made of its user and password are secrets too.
TEST(VectorHttp, UrlSecretsEchoedAreMasked) {
    const std::string password = "pass/word+0123";
    const std::string query_key = "query-key+0123456789";
    LoopbackServer server([](const httplib::Request& req, httplib::Response& res) {
        res.status = 403;
        res.set_content(R"({"error":"no access to )" + req.target + R"(","auth":")" +
                            req.get_header_value("Authorization") + R"("})",
                        "application/json");
    });
    const std::string base_url = "http://user:" + percent_encoded(password, true) +
                                 "@127.0.0.1:" + std::to_string(server.port()) +
                                 "/v1?key=" + percent_encoded(query_key, false);
    const std::string text = failure_text([&] {
        embed_openai_compatible(Value::map({{"base_url", base_url}, {"model", "m"}}), "x");
    });
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string basic = veltrosan::base64::encode("user:" + password);
    ASSERT_EQ(header(server.requests()[0], "Authorization"), "Basic " + basic);
    // The provider's path follows the query, so the value the server gets ends with it.
    EXPECT_THAT(text, HasSubstr("no access to /v1?key=***\""));
    EXPECT_THAT(text, HasSubstr(R"("auth":"Basic ***"})"));
    for (const std::string& secret : {password, query_key, basic}) expect_no_part_of(text, secret);
}

// A secret of a few characters is masked where it stands alone, never inside other words and
// numbers: the message stays readable.
TEST(VectorHttp, ShortSecretsAreMaskedAsWholeTokens) {
    LoopbackServer server(answer(
        401,
        R"({"error":"key 1 refused by 127.0.0.1 (v1.2); lang en, not en-GB; 10 tries","key":"1","as":["\u0031","%65n"]})"));
    const Value options = Value::map({{"base_url", server.url()},
                                      {"model", "m"},
                                      {"api_key", "1"},
                                      {"headers", Value::map({{"Accept-Language", "en"}})}});
    EXPECT_THAT(
        failure_text([&] { embed_openai_compatible(options, "x"); }),
        HasSubstr(
            R"(answered HTTP 401: {"error":"key *** refused by 127.0.0.1 (v1.2); lang ***, not en-GB; 10 tries","key":"***","as":["***","***"]})"));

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
// or (a trailing one, as a YAML block scalar gives) the body arrives as a second request. A NUL would
// cut the key short; other controls and the Unicode line separators would go out inside the header.
// None of these leaves, in the key or in a configured header value.
TEST(VectorHttp, AKeyOrHeaderWithAControlCharacterNeverLeaves) {
    const std::vector<std::pair<std::string, std::string>> refused = {
        {kKey + "\r\nX-Injected: yes", "line break"},
        {kKey + "\n", "line break"},
        {"\n" + kKey, "line break"},
        {std::string("sk-test-\0", 9) + kKey, "control character"},
        {kKey + std::string(1, '\0'), "control character"},
        {kKey + "\v", "control character"},
        {kKey + "\f" + kKey, "control character"},
        {kKey + "\x7F", "control character"},
        {kKey + "\xC2\x85", "control character"},             // U+0085, next line
        {kKey + "\xE2\x80\xA8" + kKey, "control character"},  // U+2028, line separator
        {kKey + "\xE2\x80\xA9", "control character"},         // U+2029, paragraph separator
        {"\x1B[2J" + kKey, "control character"},
    };
    for (const auto& [secret, what] : refused) {
        SCOPED_TRACE(testing::PrintToString(secret));
        LoopbackServer server(answer(200, R"({"data":[{"embedding":[1]}]})"));
        const std::vector<std::pair<Value, std::string>> options = {
            {Value::map({{"base_url", server.url()}, {"model", "m"}, {"api_key", secret}}),
             "api_key holds a "},
            {Value::map(
                 {{"base_url", server.url()}, {"model", "m"}, {"headers", Value::map({{"X-Key", secret}})}}),
             "header X-Key holds a "},
        };
        for (const auto& [option, expected] : options) {
            const std::string text =
                failure_text([&] { embed_openai_compatible(option, "the call's text"); });
            EXPECT_EQ(text, "openrouter embeddings: " + expected + what);
        }
        EXPECT_TRUE(server.requests().empty()) << server.requests().size() << " requests";
    }

    // A header name with a control character is no header name.
    const std::string text = failure_text([&] {
        embed_openai_compatible(Value::map({{"base_url", "http://127.0.0.1:9"},
                                            {"model", "m"},
                                            {"headers", Value::map({{std::string("X-A\0B", 5), "v"}})}}),
                                "x");
    });
    EXPECT_THAT(text, HasSubstr("header X-A\\x00B is malformed"));

    // TAB is allowed inside a header value, and goes out whole.
    LoopbackServer server(answer(200, R"({"data":[{"embedding":[1]}]})"));
    embed_openai_compatible(
        Value::map(
            {{"base_url", server.url()}, {"model", "m"}, {"headers", Value::map({{"X-Note", "a\tb"}})}}),
        "x");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(header(server.requests()[0], "X-Note"), "a\tb");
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
        {Value::map({{"base_url", std::string("http://127.0.0.1:9\0.example.invalid", 35)}, {"model", "m"}}),
         "base_url is no URL"},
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
