// The HTTP embedding providers against a server on 127.0.0.1: what goes over the wire, what comes
// back, and every way a request fails, with the key kept out of every message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "db/vector.hpp"
#include "support/process.hpp"
#include "vector_server_helpers.hpp"

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using veltrosan::Value;
using veltrosan::db::dovector;
using veltrosan::db::embed_ollama;
using veltrosan::db::embed_openai_compatible;
using veltrosan::db::setvector;
using veltrosan::testing::answer;
using veltrosan::testing::LoopbackServer;
using veltrosan::testing::RawAnswerServer;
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

// A server that reads the credentials after the scheme of the header `name` and refuses them,
// echoing them; of Basic ones, the user and the password apart.
LoopbackServer::Reply credentials_echo(const std::string& name) {
    return [name](const httplib::Request& req, httplib::Response& res) {
        const std::string field = req.get_header_value(name);
        std::string credentials = field.substr(field.find_first_of(" \t"));
        credentials.erase(0, credentials.find_first_not_of(" \t"));
        std::string body = "invalid credentials: " + credentials;
        if (field.starts_with("Basic ")) {
            const std::string plain = veltrosan::base64::decode(credentials).value_or("?");
            body = "no access for " + plain + "; password \"" + plain.substr(plain.find(':') + 1) +
                   "\" refused for " + plain.substr(0, plain.find(':'));
        }
        res.status = 401;
        res.set_content(body, "text/plain");
    };
}

// The message of a failed embedding request to `server` made with one configured header.
std::string failure_with_header(const LoopbackServer& server, const std::string& name,
                                const std::string& value) {
    return failure_text([&] {
        embed_openai_compatible(
            Value::map(
                {{"base_url", server.url()}, {"model", "m"}, {"headers", Value::map({{name, value}})}}),
            "x");
    });
}

// A base_url's user information (before "@"), what a server answers a request made with it, and that
// answer as the message shows it.
struct UserInfoAnswer {
    std::string user_info;
    std::string answer;
    std::string shown;
};

// The message of a failed embedding request to `server` whose base_url carries `user_info` before
// "@" and `path` after the port.
std::string failure_with_user_info(const LoopbackServer& server, const std::string& user_info,
                                   const std::string& path = "") {
    return failure_text([&] {
        embed_openai_compatible(
            Value::map(
                {{"base_url", "http://" + user_info + "@127.0.0.1:" + std::to_string(server.port()) + path},
                 {"model", "m"}}),
            "x");
    });
}

// The message of a request to `server` that answered HTTP 401 with a text shown as `shown`.
std::string refused_showing(const LoopbackServer& server, const std::string& shown) {
    return "openrouter embeddings: " + server.url() + "/embeddings answered HTTP 401: " + shown;
}

std::string header(const veltrosan::testing::SeenRequest& r, const std::string& name) {
    const auto it = r.headers.find(name);
    return it == r.headers.end() ? "(none)" : it->second;
}

// A request made with one configured header, and a server that refuses it with an answer.
struct HeaderAnswer {
    std::string what;
    std::string name;  // of the configured header
    std::string value;
    std::string answer;
    std::string shown;  // the answer as the message shows it
};

// The refusal's message shows the answer as `shown`; returns the header as the server read it.
std::string expect_answer_shown(const HeaderAnswer& c) {
    SCOPED_TRACE(c.what);
    LoopbackServer server(answer(401, c.answer));
    const std::string text = failure_with_header(server, c.name, c.value);
    EXPECT_EQ(server.requests().size(), 1u);
    if (server.requests().size() != 1) return "(no single request)";
    EXPECT_EQ(text, refused_showing(server, c.shown));
    return header(server.requests()[0], c.name);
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

// HTML character references: every character numbered, in decimal or in hex of the given case.
std::string html_numbered(const std::string& text, bool hex, bool upper) {
    std::string out;
    for (const char32_t cp : veltrosan::unicode::decode(text)) {
        char buf[16];
        std::snprintf(buf, sizeof buf,
                      !hex    ? "&#%u;"
                      : upper ? "&#X%X;"
                              : "&#x%x;",
                      static_cast<unsigned>(cp));
        out += buf;
    }
    return out;
}

// HTML character references by name where HTML has one for the character (as a writer of HTML
// entities makes them), the other characters as they are.
std::string html_named(const std::string& text) {
    static const std::vector<std::pair<char32_t, std::string>> names = {
        {U'&', "amp"},    {U'<', "lt"},     {U'>', "gt"},     {U'"', "quot"},   {U'\'', "apos"},
        {U'+', "plus"},   {U'/', "sol"},    {U'=', "equals"}, {U'\\', "bsol"},  {U'%', "percnt"},
        {U'.', "period"}, {U'_', "lowbar"}, {U'*', "ast"},    {U'ç', "ccedil"}, {U'é', "eacute"},
    };
    std::string out;
    for (const char32_t cp : veltrosan::unicode::decode(text)) {
        const auto named =
            std::find_if(names.begin(), names.end(), [&](const auto& n) { return n.first == cp; });
        if (named != names.end()) {
            out += "&" + named->second + ";";
        } else {
            veltrosan::unicode::append_utf8(out, cp);
        }
    }
    return out;
}

// A form writer's encoding: a blank as "+", the rest as percent_encoded gives it.
std::string form_encoded(const std::string& text) {
    std::string out;
    for (const char c : text) out += c == ' ' ? std::string("+") : percent_encoded(std::string(1, c), true);
    return out;
}

// Asserts that no run of 8 bytes of `secret` (the length from which a secret is masked anywhere)
// shows in `text`.
void expect_no_part_of(const std::string& text, const std::string& secret) {
    for (std::size_t i = 0; i + 8 <= secret.size(); ++i) {
        EXPECT_THAT(text, Not(HasSubstr(secret.substr(i, 8)))) << "part " << i << " of the secret shows";
    }
}

// A signed token of `size` bytes as services hand them out: base64url letters in three parts.
std::string signed_token(std::size_t size) {
    static constexpr std::string_view kLetters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        out += i == size / 3 || i == 2 * size / 3 ? '.' : kLetters[state >> 26];
    }
    return out;
}

TEST(VectorHttp, OllamaSendsModelInputAndPassedOptions) {
    LoopbackServer server(answer(200, R"({"model":"nomic","embeddings":[[0.5,-1,2.25]]})"));
    setvector("cfg",
              Value::map({
                  {"ollama", Value::map({{"base_url", server.url() + "/"},
                                         {"timeout", 60},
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

// A server's answer held back until the test lets it go: a client whose deadline must pass meets a
// server that answers far beyond it, however slowly a busy machine runs either of them. The wait
// ends by itself after a minute, so a test that never lets it go still ends.
class HeldAnswer {
public:
    LoopbackServer::Reply reply(std::string body) {
        return [this, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
            std::unique_lock<std::mutex> lock(guard_);
            let_go_.wait_for(lock, std::chrono::minutes(1), [&] { return gone_; });
            res.set_content(body, "application/json");
        };
    }
    void let_go() {
        const std::lock_guard<std::mutex> lock(guard_);
        gone_ = true;
        let_go_.notify_all();
    }

private:
    std::mutex guard_;
    std::condition_variable let_go_;
    bool gone_ = false;
};

// Every failure but the timeout runs with the default deadline (two minutes): however slowly a busy
// machine lets the server answer, the failure is the answer's. Only the timeout's own case has a
// short deadline, and its server holds its answer until the client has given up.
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
        // As a loaded machine may answer: slowly, but well within the deadline.
        {"slow answer",
         [](const httplib::Request&, httplib::Response& res) {
             std::this_thread::sleep_for(std::chrono::seconds(1));
             res.set_content("embeddings: [1, 2]", "application/json");
         },
         "answered with a malformed body: embeddings: [1, 2]"},
    };
    const auto options = [](const LoopbackServer& server) {
        return Value::map({{"base_url", server.url()},
                           {"model", "m"},
                           {"api_key", kKey},
                           {"headers", Value::map({{"X-Secret", "secret-header"}})}});
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackServer server(c.reply);
        const std::string text = failure_text([&] { embed_openai_compatible(options(server), "hello"); });
        EXPECT_THAT(text, HasSubstr(c.expected));
        EXPECT_THAT(text, HasSubstr("openrouter embeddings: "));
        EXPECT_THAT(text, Not(HasSubstr(kKey)));
        EXPECT_THAT(text, Not(HasSubstr("secret-header")));
    }

    SCOPED_TRACE("timeout");
    HeldAnswer held;
    LoopbackServer server(held.reply(R"({"data":[{"embedding":[1]}]})"));
    Value short_deadline = options(server);
    short_deadline.as_map().set("timeout", 0.3);
    const std::string text = failure_text([&] { embed_openai_compatible(short_deadline, "hello"); });
    held.let_go();
    EXPECT_THAT(text,
                HasSubstr("openrouter embeddings: request to " + server.url() + "/embeddings failed: "));
    // libcurl words a deadline passed while connecting ("Connection timeout after 301 ms", should a
    // busy machine hold the client that long) otherwise than one passed while waiting for the answer.
    EXPECT_THAT(text, ContainsRegex("timed out|[Tt]imeout"));
    EXPECT_THAT(text, Not(HasSubstr(kKey)));
    EXPECT_THAT(text, Not(HasSubstr("secret-header")));
}

// A server that echoes a secret writes it as its own writer likes: JSON escapes of any character in
// either hex case, HTML-safe escapes, HTML character references, percent-escapes, one inside the
// other, or the blanks and pluses of a form (a query read as a form has its "+" as a blank).
// Whatever the form, the message shows neither it nor any run of the secret's bytes, and the rest
// of the answer decoded.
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
        {"HTML, every character in decimal",
         [](const std::string& t) { return html_numbered(t, false, false); }},
        {"HTML, every character in hex", [](const std::string& t) { return html_numbered(t, true, false); }},
        {"HTML, every character in upper-case hex",
         [](const std::string& t) { return html_numbered(t, true, true); }},
        {"HTML, named references", [](const std::string& t) { return html_named(t); }},
        {"HTML inside HTML-safe JSON",
         [](const std::string& t) { return json_written(html_named(t), false, false, false, "+<>&'"); }},
        {"percent inside HTML", [](const std::string& t) { return html_named(percent_encoded(t, false)); }},
        {"a query read as a form: + as a blank",
         [](const std::string& t) {
             std::string out = t;
             std::replace(out.begin(), out.end(), '+', ' ');
             return out;
         }},
        {"a form written: a blank as +", [](const std::string& t) { return form_encoded(t); }},
    };
    const std::vector<std::string> keys = {
        "AbC+dEf/ghIj0123456789==",
        "chave-\xC3\xA7-\xF0\x9F\x98\x80-<&>'\"\\-0123456789",
        R"(SECRET"KEY\x)",
        // Escapes of its own, which the decoding of the answer around it decodes too.
        "pct%41-and-\\u0041-0123456789",
        "ref&amp;-and-&#43;-0123456789",
        // Blanks, which a form writes as "+".
        "two words+and/more 0123456789",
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
    const std::string text = failure_with_user_info(server, "user:" + percent_encoded(password, true),
                                                    "/v1?key=" + percent_encoded(query_key, false));
    ASSERT_EQ(server.requests().size(), 1u);
    const std::string basic = veltrosan::base64::encode("user:" + password);
    ASSERT_EQ(header(server.requests()[0], "Authorization"), "Basic " + basic);
    EXPECT_THAT(text, HasSubstr("no access to /v1/embeddings?key=***\""));
    EXPECT_THAT(text, HasSubstr(R"("auth":"Basic ***"})"));
    for (const std::string& secret : {password, query_key, basic}) expect_no_part_of(text, secret);
}

// A server reads base_url's query as a form reader does ("+" as a blank first, then the escapes
// decoded) and its user name (where a key may be given) out of the Basic credentials: what it
// echoes of either is masked, as are the query values in the URL shown.
TEST(VectorHttp, UrlSecretsAreMaskedAsTheServerReadsThem) {
    LoopbackServer server([](const httplib::Request& req, httplib::Response& res) {
        const std::string auth = req.get_header_value("Authorization");
        std::string user = "(none)";
        if (auth.starts_with("Basic ")) {
            user = veltrosan::base64::decode(auth.substr(6)).value_or("");
            user.resize(user.find(':'));
        }
        res.status = 403;
        res.set_content(R"({"sig":")" + req.get_param_value("sig") + R"(","user":")" + user + R"("})",
                        "application/json");
    });
    const struct {
        std::string user;   // before "@"
        std::string query;  // after "/v1"
        std::string shown_query;
        std::string body;  // the answer as the message shows it
    } cases[] = {
        {"", "?sig=Ab%2BCdEf+GhIjKlMn", "?sig=***", R"x({"sig":"***","user":"(none)"})x"},
        {"", "?sig=%2b%2B+a-long-signature%2B+", "?sig=***", R"x({"sig":"***","user":"(none)"})x"},
        {"sk-user-0123456789", "", "", R"({"sig":"","user":"***"})"},
        {"sk-user-0123456789:pass-0123456789", "?v=1&sig=sig%2Bnature+0123", "?v=***&sig=***",
         R"({"sig":"***","user":"***"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + c.query);
        const std::string at = c.user.empty() ? "" : c.user + "@";
        const std::string text = failure_text([&] {
            embed_openai_compatible(
                Value::map({{"base_url",
                             "http://" + at + "127.0.0.1:" + std::to_string(server.port()) + "/v1" + c.query},
                            {"model", "m"}}),
                "x");
        });
        EXPECT_EQ(text, "openrouter embeddings: " + server.url() + "/v1/embeddings" + c.shown_query +
                            " answered HTTP 403: " + c.body);
    }
    ASSERT_EQ(server.requests().size(), std::size(cases));
    EXPECT_EQ(server.requests()[0].target, "/v1/embeddings?sig=Ab%2BCdEf+GhIjKlMn");
}

// base_url's user name is an identity, not a key: a short one is masked where it stands as a user
// name (before "@", or before ":" and the password, as an echoed URL or the Basic credentials show
// it), never where the same word is only a word of the answer. One of 16 bytes or more may be a key
// given as a user name, and is masked wherever it stands. The password is masked everywhere.
TEST(VectorHttp, AUserNameIsMaskedWhereItStandsAsOne) {
    const UserInfoAnswer cases[] = {
        {"bad:pw", "bad request: bad:pw refused at http://bad:pw@127.0.0.1/v1 (bad pw)",
         "bad request: ***:*** refused at http://***:***@127.0.0.1/v1 (bad ***)"},
        {"error", R"({"error":"no embeddings for error@127.0.0.1","errors":["error"]})",
         R"({"error":"no embeddings for ***@127.0.0.1","errors":["error"]})"},
        {"bad:", "bad request: http://bad:@127.0.0.1", "bad request: http://***:@127.0.0.1"},
        // The password masked as the answer stands, the user name only once decoded.
        {"bad:pw-0123456789", R"({"error":"bad request","url":"http:\/\/b\u0061d:pw-0123456789@127.0.0.1"})",
         R"({"error":"bad request","url":"http://***:***@127.0.0.1"})"},
        {"b%40d:pw", "bad request: b@d:pw", "bad request: ***:***"},
        {"embedding-robot", "embedding-robot may not embed; embedding-robot@127.0.0.1",
         "embedding-robot may not embed; ***@127.0.0.1"},
        {"embedding-robots", "embedding-robots may not embed", "*** may not embed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user_info);
        LoopbackServer server(answer(401, c.answer));
        const std::string text = failure_with_user_info(server, c.user_info, "/v1");
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(text,
                  "openrouter embeddings: " + server.url() + "/v1/embeddings answered HTTP 401: " + c.shown);
    }
}

// A secret of escapes nested in escapes (the order in which the decodings must come made different
// for every piece) has a bounded number of forms, as a plain one has: every sequence of the
// decodings would give it thousands. Its forms as servers echo it are still masked.
TEST(VectorHttp, SecretsOfNestedEscapesHaveFewForms) {
    // `c` escaped for the decodings of `order` (J for JSON, H for HTML, P for percent), to be decoded
    // first to last: the leading character of each escape is escaped again for the decoding before.
    const auto escaped = [](char kind, int code) {
        char buf[16];
        std::snprintf(buf, sizeof buf, kind == 'P' ? "%%%02X" : kind == 'H' ? "&#%d;" : "\\u%04X", code);
        return std::string(buf);
    };
    const auto nested = [&](char c, std::string_view order) {
        std::string text = escaped(order.back(), c);
        for (std::size_t i = order.size() - 1; i-- > 0;)
            text = escaped(order[i], text.front()) + text.substr(1);
        return text;
    };
    // Every piece a "+" or a blank; `once` is the secret with one percent-decoding, which reaches only
    // the pieces whose order starts with it.
    std::string adversarial;
    std::string once;
    int piece = 0;
    for (const std::string_view order :
         {"P",    "H",    "J",    "PH",   "PJ",    "HP",    "HJ",    "JP",    "JH",    "PHPH", "JHJH",
          "HPHP", "PJPJ", "HJHJ", "JPJP", "PHPHP", "HPHPH", "JPJPJ", "PJPJP", "HJHJH", "JHJHJ"}) {
        const char c = piece++ % 2 == 0 ? '+' : ' ';
        adversarial += nested(c, order);
        once += order.front() != 'P' ? nested(c, order)
                : order.size() == 1  ? std::string(1, c)
                                     : nested(c, order.substr(1));
    }
    ASSERT_EQ(adversarial.size(), 274u);
    ASSERT_EQ(adversarial.substr(0, 29), R"(%2B&#32;\u002B%26#32;%5Cu002B)");
    const struct {
        std::string what;
        std::string secret;
        std::size_t most_forms;
    } cases[] = {
        {"plain", kKey, 1},
        {"a blank and a plus", "two words+0123", 3},  // and as a form reader and writer make it
        {"escapes nested in escapes", adversarial, 28},
        {"the same, four times", adversarial + adversarial + adversarial + adversarial, 28},
    };
    for (const auto& c : cases) {
        EXPECT_LE(veltrosan::db::secretformcount(c.secret), c.most_forms) << c.what;
    }

    // Echoed as it is, by a JSON writer, percent-encoded, decoded once and decoded through and
    // through ("+ + + ...").
    const std::string through = "+ + + + + + + + + + +";
    LoopbackServer server(answer(401, R"({"a":")" + adversarial + R"(","b":")" +
                                          json_written(adversarial, true, false, false, "") + R"(","c":")" +
                                          percent_encoded(adversarial, true) + R"(","d":")" + once +
                                          R"(","e":")" + through + R"("})"));
    const std::string text = failure_text([&] {
        embed_openai_compatible(Value::map({{"base_url", server.url()},
                                            {"model", "m"},
                                            {"headers", Value::map({{"X-Nested", adversarial}})}}),
                                "x");
    });
    EXPECT_EQ(text,
              "openrouter embeddings: " + server.url() +
                  R"(/embeddings answered HTTP 401: {"a":"***","b":"***","c":"***","d":"***","e":"***"})");
}

// A server may read a query as a form ("+" as a blank, then the escapes decoded) and decode what
// it read once more, or decode a secret once and then read it as a form; what it echoes of that
// reading, escaped by its own writer or not, is masked. The first case: a signature read as a form
// and written back HTML-escaped; the "\n" it holds (a backslash and an "n") is a line break once
// the answer's JSON escapes are decoded, before its HTML references are.
TEST(VectorHttp, AFormReadingAndOneDecodingInEitherOrderAreMasked) {
    const struct {
        std::string what;
        std::string sig;     // base_url's query value
        std::string x_sig;   // or a header's value, where the secret holds what a query cannot
        std::string answer;  // the server's answer
    } cases[] = {
        // QZ7K+WX9P%5Cn%26MN3R read as a form is QZ7K WX9P\n&MN3R (a backslash and an "n").
        {"the form reading, HTML-escaped", "QZ7K+WX9P%5Cn%26MN3R", "",
         R"(bad request: QZ7K WX9P\n&amp;MN3R)"},
        {"the form reading, JSON-escaped", "QZ7K+WX9P%5Cn%26MN3R", "", R"(bad request: QZ7K WX9P\\n&MN3R)"},
        {"the form reading, percent-escaped", "QZ7K+WX9P%5Cn%26MN3R", "",
         "bad request: QZ7K%20WX9P%5Cn%26MN3R"},
        {"the form reading JSON-decoded", "QZ7K+WX9P%5Cn%26MN3R", "", "bad request: QZ7K WX9P\n&MN3R"},
        {"the form reading JSON-decoded, HTML-escaped", "QZ7K+WX9P%5Cn%26MN3R", "",
         "bad request: QZ7K WX9P\n&amp;MN3R"},
        {"the form reading HTML-decoded, percent-escaped", "QZ7K+WX9P%26amp%3BMN3R", "",
         "bad request: QZ7K%20WX9P%26MN3R"},
        {"the form reading percent-decoded", "QZ7K+WX9P%2541MN3R", "", "bad request: QZ7K WX9PAMN3R"},
        {"JSON-decoded, then read as a form, JSON-escaped", R"(QZ7K\u002BWX9P+%5Cn%26MN3R)", "",
         R"(bad request: QZ7K WX9P \\n&MN3R)"},
        {"HTML-decoded, then read as a form, HTML-escaped", "", "QZ7K&plus;WX9P+%26MN3R",
         "bad request: QZ7K WX9P &amp;MN3R"},
        {"percent-decoded, then read as a form", "QZ7K%2BWX9P+%2526MN3R", "", "bad request: QZ7K WX9P &MN3R"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackServer server(answer(500, c.answer));
        const std::string query = c.sig.empty() ? "" : "?sig=" + c.sig;
        const Value headers = c.x_sig.empty() ? Value::map() : Value::map({{"X-Sig", c.x_sig}});
        const std::string text = failure_text([&] {
            embed_openai_compatible(
                Value::map(
                    {{"base_url", server.url() + "/v1" + query}, {"model", "m"}, {"headers", headers}}),
                "x");
        });
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].target, "/v1/embeddings" + query);
        EXPECT_EQ(text, "openrouter embeddings: " + server.url() + "/v1/embeddings" +
                            (c.sig.empty() ? "" : "?sig=***") + " answered HTTP 500: bad request: ***");
    }
}

// The provider's path goes after base_url's path and before its query, for both providers; a
// fragment is never sent. A failure names the URL used, the query's values masked.
TEST(VectorHttp, BaseUrlQueryStaysAfterTheProviderPath) {
    LoopbackServer server(answer(404, R"({"error":"no such deployment"})"));
    struct Provider {
        std::string name;
        std::function<Value(const Value&, const std::string&)> embed;
        std::string path;
    };
    const std::vector<Provider> providers = {{"ollama", embed_ollama, "/api/embed"},
                                             {"openrouter", embed_openai_compatible, "/embeddings"}};
    const std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string>> cases = {
        // base_url's rest, the request target's path, its query, the shown path and query
        {"/v1?api-version=2024-02-01", "/v1", "?api-version=2024-02-01", "/v1", "?api-version=***"},
        {"/v1/?api-version=2024-02-01&deployment=emb", "/v1", "?api-version=2024-02-01&deployment=emb", "/v1",
         "?api-version=***&deployment=***"},
        {"?api-version=1", "", "?api-version=1", "", "?api-version=***"},
        {"/v1?flag&empty=", "/v1", "?flag&empty=", "/v1", "?***&empty="},
        {"/v1#section", "/v1", "", "/v1", ""},
        {"/v1/?a=b#part?c=d", "/v1", "?a=b", "/v1", "?a=***"},
    };
    std::size_t sent = 0;
    for (const Provider& p : providers) {
        for (const auto& [base, path, query, shown_path, shown_query] : cases) {
            SCOPED_TRACE(p.name + " " + base);
            const std::string text = failure_text([&] {
                p.embed(Value::map({{"base_url", server.url() + base}, {"model", "m"}}), "x");
            });
            ASSERT_EQ(server.requests().size(), ++sent);
            EXPECT_EQ(server.requests().back().target, path + p.path + query);
            EXPECT_EQ(text, p.name + " embeddings: " + server.url() + shown_path + p.path + shown_query +
                                R"( answered HTTP 404: {"error":"no such deployment"})");
        }
    }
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

// What decoding an answer makes of it reaches a message on one line, with C1 controls (which a
// terminal takes for escape sequences) and bytes that are no UTF-8 escaped as the console escapes
// them, however the answer wrote them.
TEST(VectorHttp, ControlsAndBytesThatAreNoUtf8DecodedOutOfAnAnswerAreEscaped) {
    LoopbackServer server(answer(500,
                                 "{\"error\":\"json\\u0085, \\u009b31m, percent %C2%9B2J, %85 and %E9, "
                                 "html &#x9B;1m &#133;, raw \xC2\x85 \x85 \xE9, line\\r\\nbreak\"}"));
    const std::string text = failure_text([&] {
        embed_openai_compatible(Value::map({{"base_url", server.url()}, {"model", "m"}}), "x");
    });
    EXPECT_EQ(text, "openrouter embeddings: " + server.url() +
                        "/embeddings answered HTTP 500: {\"error\":\"json\\x85, \\x9b31m, percent \\x9b2J, "
                        "\\x85 and \\xe9, html \\x9b1m \\x85, raw \\x85 \\x85 \\xe9, line  break\"}");
    EXPECT_EQ(veltrosan::unicode::invalid_utf8_at(text), std::string::npos);
}

// The key, a header or a query value may be the mask's own "*", or hold one another, or overlap: the
// message shows every place any of them stands as one mask, whatever the answer's size, and ends.
TEST(VectorHttp, SecretsOfTheMasksCharacterOrThatOverlapAreMaskedOnce) {
    struct Case {
        std::string what;
        std::string query;  // base_url's, after "/v1"
        std::string key;
        Value headers;
        std::string body;
        std::string shown;  // the message after the URL
    };
    std::string stars_written_every_way;
    for (int i = 0; i < 10000; ++i) stars_written_every_way += "*\\u002A%2A&#42;&ast;&#x2a;";
    std::string spaced_stars;
    for (int i = 0; i < 20000; ++i) spaced_stars += "* ";
    std::string spaced_masks;
    for (int i = 0; i < 20000; ++i) spaced_masks += "*** ";
    const std::vector<Case> cases = {
        {"an answer of stars", "?k=%2A&j=%252A", "*", Value::map({{"X-Stars", "**"}}),
         R"({"error":")" + std::string(50000, '*') + R"("})",
         R"(?k=***&j=*** answered HTTP 401: {"error":"***"})"},
        {"stars in every written form", "?k=%2A", "%2A", Value::map({{"X-Stars", "**"}, {"X-Empty", ""}}),
         R"({"error":")" + stars_written_every_way + R"("})", R"(?k=*** answered HTTP 401: {"error":"***"})"},
        {"stars apart", "", "*", Value::map({{"X-Empty", ""}}), R"({"error":")" + spaced_stars + R"("})",
         " answered HTTP 401: " + (R"({"error":")" + spaced_masks).substr(0, 200) + "..."},
        {"overlapping and nested secrets", "?inner=inner-0123456789", "OVERLAP-secret-1234",
         Value::map({{"X-Tail", "secret-1234-TAIL-xyz"}, {"X-Outer", "outer-inner-0123456789-outer"}}),
         R"({"error":"key OVERLAP-secret-1234-TAIL-xyz, outer-inner-0123456789-outer; inner-0123456789 and )"
         R"(secret-1234-TAIL-xyzOVERLAP-secret-1234"})",
         R"(?inner=*** answered HTTP 401: {"error":"key ***, ***; *** and ***"})"},
        {"an empty secret", "?empty=", "", Value::map({{"X-Empty", ""}}), R"({"error":"nothing to hide"})",
         R"(?empty= answered HTTP 401: {"error":"nothing to hide"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackServer server(answer(401, c.body));
        const Value options = Value::map({{"base_url", server.url() + "/v1" + c.query},
                                          {"model", "m"},
                                          {"api_key", c.key},
                                          {"headers", c.headers}});
        const std::string text = failure_text([&] { embed_openai_compatible(options, "x"); });
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(text, "openrouter embeddings: " + server.url() + "/v1/embeddings" + c.shown);
    }
}

// A line break in the key would end the header early: what follows becomes a header of its own,
// or (a trailing one, as a YAML block scalar gives) the body arrives as a second request. A NUL would
// cut the key short; other controls, the Unicode line separators and bytes that are no UTF-8 (a
// Latin-1 NEL) would go out inside the header. None of these leaves, in the key or in a configured
// header value; nor does a header whose name is no HTTP token.
TEST(VectorHttp, AKeyOrHeaderThatCannotGoOutAsItIsNeverLeaves) {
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
        {kKey + "\x85", "byte that is not UTF-8"},  // Latin-1 next line
        {"\xE9" + kKey, "byte that is not UTF-8"},
        {kKey + "\xC2", "byte that is not UTF-8"},          // cut short
        {kKey + "\xED\xA0\x80", "byte that is not UTF-8"},  // a surrogate
        {kKey + "\xC0\x8A", "byte that is not UTF-8"},      // an overlong line feed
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

    // Nor is any name beyond letters, digits and !#$%&'*+-.^_`|~ (an HTTP token).
    LoopbackServer server(answer(200, R"({"data":[{"embedding":[1]}]})"));
    const std::vector<std::pair<std::string, std::string>> names = {
        {"", ""},
        {"X A", "X A"},
        {"X:A", "X:A"},
        {"X(A)", "X(A)"},
        {"X/A", "X/A"},
        {"X@A", "X@A"},
        {"X\"A", "X\"A"},
        {"X,A", "X,A"},
        {"X;A", "X;A"},
        {"X=A", "X=A"},
        {"X?A", "X?A"},
        {"X[A]", "X[A]"},
        {"X{A}", "X{A}"},
        {"X\\A", "X\\A"},
        {"X\tA", "X\\tA"},
        {"X-\xC3\xA9", "X-\xC3\xA9"},
        {"X-\x85", "X-\\x85"},
    };
    for (const auto& [name, shown] : names) {
        SCOPED_TRACE(testing::PrintToString(name));
        EXPECT_EQ(failure_text([&] {
                      embed_openai_compatible(Value::map({{"base_url", server.url()},
                                                          {"model", "m"},
                                                          {"headers", Value::map({{name, "v"}})}}),
                                              "x");
                  }),
                  "openrouter embeddings: header " + shown + " is malformed");
    }
    EXPECT_TRUE(server.requests().empty()) << server.requests().size() << " requests";

    // Every mark a token allows goes out in a name; TAB is allowed inside a header value, and goes out
    // whole.
    const std::string marks = "X-!#$%&'*+.^_`|~09az";
    embed_openai_compatible(Value::map({{"base_url", server.url()},
                                        {"model", "m"},
                                        {"headers", Value::map({{"X-Note", "a\tb"}, {marks, "m"}})}}),
                            "x");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(header(server.requests()[0], "X-Note"), "a\tb");
    EXPECT_EQ(header(server.requests()[0], marks), "m");
}

// Headers that frame the request are libcurl's to write: configured ones, in any letter case, are
// refused before anything is sent (a Content-Length of 5 would end the body after 5 bytes and make
// the rest a second request), and so is a header whose value is null (it would go out as "None").
TEST(VectorHttp, HeadersThatFrameTheRequestOrHaveNoValueNeverLeave) {
    LoopbackServer server(answer(200, R"({"data":[{"embedding":[1]}]})"));
    const std::vector<std::tuple<std::string, Value, std::string>> refused = {
        {"Content-Length", Value("5"), "frames the request and is set by the client"},
        {"content-length", Value(5), "frames the request and is set by the client"},
        {"CONTENT-LENGTH", Value("5"), "frames the request and is set by the client"},
        {"Transfer-Encoding", Value("chunked"), "frames the request and is set by the client"},
        {"transfer-ENCODING", Value("gzip"), "frames the request and is set by the client"},
        {"Host", Value("embeddings.example.invalid"), "frames the request and is set by the client"},
        {"HOST", Value("127.0.0.1"), "frames the request and is set by the client"},
        {"Connection", Value("close"), "frames the request and is set by the client"},
        {"connection", Value("keep-alive"), "frames the request and is set by the client"},
        {"X-Nothing", Value(), "is malformed"},
    };
    for (const auto& [name, value, what] : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failure_text([&] {
                      embed_openai_compatible(Value::map({{"base_url", server.url()},
                                                          {"model", "m"},
                                                          {"headers", Value::map({{name, value}})}}),
                                              "the call's text");
                  }),
                  "openrouter embeddings: header " + name + " " + what);
    }
    EXPECT_TRUE(server.requests().empty()) << server.requests().size() << " requests";

    // Names that only hold one of them go out, and the body arrives whole.
    embed_openai_compatible(
        Value::map({{"base_url", server.url()},
                    {"model", "m"},
                    {"headers", Value::map({{"X-Forwarded-Host", "h"}, {"Content-Length-Hint", "5"}})}}),
        "the call's text");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(header(server.requests()[0], "X-Forwarded-Host"), "h");
    EXPECT_EQ(server.requests()[0].body, R"({"model":"m","input":"the call's text"})");
}

// base_url must name its scheme, "//" and a host: libcurl reads "http:?" or "http:///" with the
// provider's path after them as a URL whose host is that path ("http:/embeddings", "http:/api/embed")
// and would post the text there.
TEST(VectorHttp, BaseUrlWithoutAHostIsRefused) {
    const std::string no_scheme = "base_url must start with http:// or https://";
    const std::string no_host =
        "base_url is no URL of the form http://host[:port][/path][?query] or https://...";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http:?", no_scheme},        {"http:/?a=b", no_scheme},      {"http:", no_scheme},
        {"http:/v1", no_scheme},      {"https:127.0.0.1", no_scheme}, {"http://?k=v", no_host},
        {"https://#x", no_host},      {"http://", no_host},           {"http:///", no_host},
        {"http:///v1?k=v", no_host},  {"HTTPS://?k=v", no_host},      {"http://user:pw@/v1", no_host},
        {"http://:8080/v1", no_host}, {"http://user@:8080", no_host},
    };
    for (const auto& [base_url, expected] : cases) {
        SCOPED_TRACE(base_url);
        const Value options = Value::map({{"base_url", base_url}, {"model", "m"}, {"timeout", 2}});
        EXPECT_EQ(failure_text([&] { embed_openai_compatible(options, "x"); }),
                  "openrouter embeddings: " + expected);
        EXPECT_EQ(failure_text([&] { embed_ollama(options, "x"); }), "ollama embeddings: " + expected);
    }

    // The scheme in any letter case, a user and a port still name the host.
    LoopbackServer server(answer(200, R"({"embeddings":[[3]]})"));
    for (const std::string& base_url : {"HTTP://127.0.0.1:" + std::to_string(server.port()),
                                        "http://user@127.0.0.1:" + std::to_string(server.port()) + "/?k=v"}) {
        EXPECT_EQ(embed_ollama(Value::map({{"base_url", base_url}, {"model", "m"}}), "x").repr(), "[3.0]")
            << base_url;
    }
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].target, "/api/embed?k=v");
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

// A configured header value is a secret, and so is what a server reads out of it: the credentials
// after an authentication scheme, of any name, and the user name and password a Basic value
// carries. A server that echoes them alone shows them masked.
TEST(VectorHttp, CredentialsInAConfiguredHeaderAreSecretsOfTheirOwn) {
    LoopbackServer server(credentials_echo("Authorization"));
    const std::string basic = "Basic " + veltrosan::base64::encode("alice:pass-0123456789");
    const struct {
        std::string value;  // of the configured Authorization header
        std::string shown;  // the answer as the message shows it
    } cases[] = {
        {"Bearer tok-0123456789abcdef", "invalid credentials: ***"},
        {"Token tok-0123456789abcdef", "invalid credentials: ***"},
        {"ApiKey \t tok-0123456789abcdef", "invalid credentials: ***"},
        {"Token abc123", "invalid credentials: ***"},  // short: masked as a whole token
        {basic, "no access for ***; password \"***\" refused for alice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(failure_with_header(server, "Authorization", c.value), refused_showing(server, c.shown));
    }
    ASSERT_EQ(server.requests().size(), std::size(cases));
    EXPECT_EQ(header(server.requests()[0], "Authorization"), "Bearer tok-0123456789abcdef");
}

// Services take credentials in headers of their own names too. After a scheme word (one of HTTP's
// or in common use, in any letter case) they are secrets of their own in a header of any name, as
// are the user name and password of a Basic value: a server that echoes them alone shows them
// masked.
TEST(VectorHttp, CredentialsAfterASchemeInAHeaderOfAnyNameAreSecretsOfTheirOwn) {
    const std::string basic = "Basic " + veltrosan::base64::encode("alice:pass-0123456789");
    const struct {
        std::string name;  // of the configured header
        std::string value;
        std::string shown;  // the answer as the message shows it
    } cases[] = {
        {"X-Auth", "Bearer tok-0123456789abcdef", "invalid credentials: ***"},
        {"X-Auth-Token", "Token abc123", "invalid credentials: ***"},  // short: masked as a whole token
        {"X-Api-Key", "Key key-0123456789", "invalid credentials: ***"},
        {"Authentication", "bearer \t tok-0123456789abcdef", "invalid credentials: ***"},
        {"X-Upstream-Auth", basic, "no access for ***; password \"***\" refused for alice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.value);
        LoopbackServer server(credentials_echo(c.name));
        const std::string text = failure_with_header(server, c.name, c.value);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(header(server.requests()[0], c.name), c.value);
        EXPECT_EQ(text, refused_showing(server, c.shown));
    }
}

// HTTP reads a field's value without the blanks and tabs at its ends: a key or header value
// configured with them comes back from a server without them, and is masked so too.
TEST(VectorHttp, AKeyOrHeaderValueWithBlanksAtItsEndsIsMaskedAsTheServerReadsIt) {
    const auto trimmed = [](std::string text) {
        text.erase(0, text.find_first_not_of(" \t"));
        text.erase(text.find_last_not_of(" \t") + 1);
        return text;
    };
    LoopbackServer server([&](const httplib::Request& req, httplib::Response& res) {
        const std::string auth = req.get_header_value("Authorization");
        res.status = 401;
        res.set_content("{\"key\":\"" + trimmed(auth.substr(auth.find(' ') + 1)) + "\",\"x-key\":\"" +
                            trimmed(req.get_header_value("X-Key")) + "\"}",
                        "application/json");
    });
    const struct {
        std::string key;
        std::string header;
    } cases[] = {
        {" sk-edge-0123456789", "\tvalue-0123456789 "},
        {"sk-edge-0123456789\t\t", "  value-0123456789"},
        {"\t 12 \t", " en "},  // short ones, masked as whole tokens
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.key));
        const std::string text = failure_text([&] {
            embed_openai_compatible(Value::map({{"base_url", server.url()},
                                                {"model", "m"},
                                                {"api_key", c.key},
                                                {"headers", Value::map({{"X-Key", c.header}})}}),
                                    "x");
        });
        EXPECT_EQ(text, "openrouter embeddings: " + server.url() +
                            R"(/embeddings answered HTTP 401: {"key":"***","x-key":"***"})");
    }
}

// A user name with no password, or an empty one, goes out in the Basic credentials as "alice:"; a
// server that echoes them decoded shows the user name masked, with its colon. The name alone is an
// identity and stays.
TEST(VectorHttp, AUserNameWithNoPasswordIsMaskedBeforeItsColon) {
    LoopbackServer server([](const httplib::Request& req, httplib::Response& res) {
        const std::string auth = req.get_header_value("Authorization");
        const std::string plain = veltrosan::base64::decode(auth.substr(auth.find(' ') + 1)).value_or("?");
        res.status = 401;
        res.set_content(
            "{\"user\":\"" + plain + "\",\"error\":\"" + plain + " refused\",\"who\":\"alice\"} " + plain,
            "application/json");
    });
    for (const std::string user_info : {"alice@", "alice:@"}) {
        SCOPED_TRACE(user_info);
        const std::string text = failure_text([&] {
            embed_openai_compatible(
                Value::map(
                    {{"base_url", "http://" + user_info + "127.0.0.1:" + std::to_string(server.port())},
                     {"model", "m"}}),
                "x");
        });
        EXPECT_EQ(
            text,
            "openrouter embeddings: " + server.url() +
                R"(/embeddings answered HTTP 401: {"user":"***:","error":"***: refused","who":"alice"} ***:)");
    }
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(header(server.requests()[1], "Authorization"), "Basic " + veltrosan::base64::encode("alice:"));
}

// Credentials given as auth-params (name=value, the value a token or a quoted string) and the
// values of a Cookie header (but a short one, a setting) are each a secret of their own: a server
// that echoes one alone shows it masked, as it reads it (a quoted value without its quotes and
// backslashes, a signature percent-decoded).
TEST(VectorHttp, AuthParamsAndCookiesAreSecretsOfTheirOwn) {
    const HeaderAnswer cases[] = {
        {"a token as an auth-param", "Authorization", R"(Token token="tok-0123456789abcdef")",
         R"({"error":"invalid token tok-0123456789abcdef"})", R"({"error":"invalid token ***"})"},
        {"OAuth 1.0", "Authorization",
         R"(OAuth oauth_consumer_key="ck-0123456789", oauth_token="ot-0123456789abcdef", )"
         R"(oauth_signature_method="HMAC-SHA1", oauth_signature="s1g%2B0123456789%3D")",
         "oauth_token ot-0123456789abcdef of ck-0123456789: signature s1g+0123456789= does not match",
         "oauth_token *** of ***: signature *** does not match"},
        {"AWS Signature Version 4", "Authorization",
         "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
         "SignedHeaders=content-type;x-amz-date, "
         "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7",
         "<Error><Code>SignatureDoesNotMatch</Code><Credential>AKIDEXAMPLE/20150830/us-east-1/iam/"
         "aws4_request</"
         "Credential><SignatureProvided>5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6"
         "f2b5d7</SignatureProvided></Error>",
         "<Error><Code>SignatureDoesNotMatch</Code><Credential>***</Credential><SignatureProvided>***"
         "</SignatureProvided></Error>"},
        {"quoted pairs in a quoted value", "Proxy-Authorization", R"(Custom key="k\"ey-0123\\456789")",
         R"(key k"ey-0123\456789 refused)", "key *** refused"},
        {"cookies", "Cookie", R"(session=sess-0123456789abcdef; theme=dark; csrf="csrf-0123456789")",
         R"({"error":"session sess-0123456789abcdef expired","csrf":"csrf-0123456789","theme":"dark"})",
         R"({"error":"session *** expired","csrf":"***","theme":"dark"})"},
    };
    for (const HeaderAnswer& c : cases) expect_answer_shown(c);
}

// Auth-params whose values are public (a Digest realm, qop, uri and counter, OAuth's timestamp,
// version and signature method, AWS's signed header names) and cookie values shorter than 8 bytes
// (settings) are no secrets of their own: an answer keeps those words. The whole header value still
// is one, and so are the other auth-params and the longer cookies.
TEST(VectorHttp, PublicAuthParamsAndShortCookiesAreNoSecretsOfTheirOwn) {
    const std::string response = "6629fae49393a05397450978507c4ef1";
    const std::string signature = "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7";
    const HeaderAnswer cases[] = {
        {"settings among the cookies", "Cookie", "v=1; consent=true; session=sess-0123456789abcdef",
         R"({"error":"Rate limit exceeded: 1 request per 1 second","consent":true,"session":"sess-0123456789abcdef"})",
         R"({"error":"Rate limit exceeded: 1 request per 1 second","consent":true,"session":"***"})"},
        {"cookies of 7 and 8 bytes", "Cookie", R"(a=1234567; b="12345678")", "unknown ids 1234567, 12345678",
         "unknown ids 1234567, ***"},
        {"Digest", "Authorization",
         R"(Digest username="alice", realm="api", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
         R"(uri="/v1/embeddings", qop=auth, nc=00000001, cnonce="0a4f113b", response=")" +
             response + R"(", algorithm=MD5)",
         "auth failed: qop=auth not supported for /v1/embeddings (realm api, algorithm MD5, nc 00000001, "
         "user alice); response " +
             response + " of cnonce 0a4f113b refused",
         "auth failed: qop=auth not supported for /v1/embeddings (realm api, algorithm MD5, nc 00000001, "
         "user alice); response *** of cnonce *** refused"},
        {"OAuth 1.0", "Proxy-Authorization",
         R"(OAuth oauth_consumer_key="ck-0123456789", oauth_signature_method="HMAC-SHA1", )"
         R"(oauth_timestamp="1371312000", oauth_nonce="kllo9940pd9333jh", oauth_version="1.0", )"
         R"(oauth_signature="s1g-0123456789")",
         "timestamp 1371312000 too old for HMAC-SHA1 (OAuth 1.0); nonce kllo9940pd9333jh",
         "timestamp 1371312000 too old for HMAC-SHA1 (OAuth 1.0); nonce ***"},
        {"AWS Signature Version 4", "Authorization",
         "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
         "SignedHeaders=content-type;host;x-amz-date, Signature=" +
             signature,
         "<Error><Code>SignatureDoesNotMatch</Code><Message>content-type;host;x-amz-date signed as " +
             signature + "</Message></Error>",
         "<Error><Code>SignatureDoesNotMatch</Code><Message>content-type;host;x-amz-date signed as ***"
         "</Message></Error>"},
    };
    for (const HeaderAnswer& c : cases) EXPECT_EQ(expect_answer_shown(c), c.value) << c.what;
}

// The words of an ordinary header's value are no secrets of their own: the whole value is. A
// client name "app 1" leaves the numbers of a rate limit alone.
TEST(VectorHttp, TheWordsOfAnOrdinaryHeaderValueAreShown) {
    LoopbackServer server(answer(
        429, R"({"error":"Rate limit exceeded: 1 request per 1 second","client":"app 1","version":"app"})"));
    const std::string text = failure_text([&] {
        embed_openai_compatible(Value::map({{"base_url", server.url()},
                                            {"model", "m"},
                                            {"headers", Value::map({{"X-Client", "app 1"}})}}),
                                "x");
    });
    EXPECT_EQ(text, "openrouter embeddings: " + server.url() +
                        R"(/embeddings answered HTTP 429: {"error":"Rate limit exceeded: 1 request per 1 )"
                        R"(second","client":"***","version":"app"})");
}

// A user name followed by ":" and then the end of a group or a cell, a comma, a line break or a
// server's own mask of the password stands as a user name, and is masked; the name alone, a word
// of the answer, stays.
TEST(VectorHttp, AUserNameBeforeAColonIsMaskedWhateverEndsIt) {
    const struct {
        std::string answer;
        std::string shown;  // the answer as the message shows it
    } cases[] = {
        {"no access for (alice:) as alice", "no access for (***:) as alice"},
        {"<tr><td>alice:</td><td>refused</td></tr>", "<tr><td>***:</td><td>refused</td></tr>"},
        {"credentials alice:*** refused", "credentials ***:*** refused"},
        {"users alice:, bob: refused", "users ***:, bob: refused"},
        {"user alice:\nrefused", "user ***: refused"},
        {"user alice:\r\nrefused", "user ***:  refused"},
        {R"({"user":"alice:\n"})", R"({"user":"***: "})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        LoopbackServer server(answer(401, c.answer));
        const std::string text = failure_text([&] {
            embed_openai_compatible(Value::map({{"base_url", "http://alice:pw-0123456789@127.0.0.1:" +
                                                                 std::to_string(server.port())},
                                                {"model", "m"}}),
                                    "x");
        });
        EXPECT_EQ(text, refused_showing(server, c.shown));
    }
}

// A user name before "://" is a URL's scheme, not a user name: a user "http" leaves the links of an
// answer alone. The password after a user name and ":" is masked whatever follows it, a full stop,
// a hyphen or an underscore too (a short password alone is masked as a whole token), after a user
// name of any length.
TEST(VectorHttp, ASchemeIsNoUserNameAndAPasswordAfterOneIsMaskedWhateverFollowsIt) {
    // The server writes the Basic credentials it got, decoded, where the answer has "{}".
    const auto echo = [](std::string answer) {
        return [answer](const httplib::Request& req, httplib::Response& res) {
            const std::string auth = req.get_header_value("Authorization");
            const std::string plain =
                veltrosan::base64::decode(auth.substr(auth.find(' ') + 1)).value_or("?");
            std::string body = answer;
            for (std::size_t at; (at = body.find("{}")) != std::string::npos;) body.replace(at, 2, plain);
            res.status = 401;
            res.set_content(body, "text/plain");
        };
    };
    const UserInfoAnswer cases[] = {
        {"http", "see http://example.com/docs; {} refused for http@127.0.0.1",
         "see http://example.com/docs; ***: refused for ***@127.0.0.1"},
        // The slashes escaped as a JSON or an HTML writer may write them.
        {"http", R"({"error":"{} refused, see http:\/\/example.com\/docs"})",
         R"({"error":"***: refused, see http://example.com/docs"})"},
        {"http", "{} refused, see http:&#x2F;&#x2F;example.com&#x2F;docs",
         "***: refused, see http://example.com/docs"},
        {"https:pw-0123456789", "see https://example.com/docs; {} refused",
         "see https://example.com/docs; ***:*** refused"},
        {"alice:hunter2", "no access for {}. Retry as {}-2 or {}_old; password hunter2 refused",
         "no access for ***:***. Retry as ***:***-2 or ***:***_old; password *** refused"},
        {"embedding-robots:hunter2", "no access for {}.", "no access for ***:***."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user_info + ": " + c.answer);
        LoopbackServer server(echo(c.answer));
        const std::string text = failure_with_user_info(server, c.user_info);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(text, refused_showing(server, c.shown));
    }
}

// How a server reads what it was sent, for the table below: percent-decoding, a form reading ("+"
// as a blank, then percent-decoding), JSON string escapes and HTML character references.
std::string server_percent_read(const std::string& text) { return httplib::detail::decode_url(text, false); }

std::string server_form_read(const std::string& text) { return httplib::detail::decode_url(text, true); }

std::string server_json_read(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t simple =
            text[i] == '\\' && i + 1 < text.size() ? std::string_view("\"\\/bfnrt").find(text[i + 1]) : 8;
        if (simple < 8) {
            out += "\"\\/\b\f\n\r\t"[simple];
            ++i;
        } else if (text.compare(i, 2, "\\u") == 0 && i + 6 <= text.size()) {
            veltrosan::unicode::append_utf8(
                out, static_cast<char32_t>(std::stoul(text.substr(i + 2, 4), nullptr, 16)));
            i += 5;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string server_html_read(const std::string& text) {
    static const std::vector<std::pair<std::string, std::string>> named = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t end = text.find(';', i);
        if (text.compare(i, 2, "&#") == 0 && end != std::string::npos) {
            const bool hex = text[i + 2] == 'x' || text[i + 2] == 'X';
            veltrosan::unicode::append_utf8(
                out,
                static_cast<char32_t>(std::stoul(text.substr(i + (hex ? 3 : 2)), nullptr, hex ? 16 : 10)));
            i = end + 1;
            continue;
        }
        const auto name = std::find_if(named.begin(), named.end(), [&](const auto& n) {
            return text.compare(i, n.first.size(), n.first) == 0;
        });
        if (name != named.end()) {
            out += name->second;
            i += name->first.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

// How a server writes a text back: HTML's five escapes.
std::string html_escaped(const std::string& text) {
    static const std::string kEscaped = "&<>\"'";
    static const std::string kReferences[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;"};
    std::string out;
    for (const char c : text) {
        const std::size_t escaped = kEscaped.find(c);
        out += escaped == std::string::npos ? std::string(1, c) : kReferences[escaped];
    }
    return out;
}

// A server reads a query value, or a header value, in one or two steps of percent-decoding, form
// reading, JSON and HTML decoding, in any order, and writes what it read back through one writer:
// 21 readings times 6 writers. Whatever the cell, the message shows neither secret, nor any run of
// 8 bytes of any reading of it. Among the cells: the signature read percent-then-form, or as a form
// twice, and written back HTML-escaped ("QZ7K WX9P\n&amp;MN3R").
TEST(VectorHttp, EveryReadingOfASecretInEveryWritingIsMasked) {
    using Text = std::function<std::string(const std::string&)>;
    const std::vector<std::pair<std::string, Text>> steps = {
        {"percent", server_percent_read},
        {"form", server_form_read},
        {"JSON", server_json_read},
        {"HTML", server_html_read},
    };
    std::vector<std::pair<std::string, Text>> readings = {
        {"as sent", [](const std::string& t) { return t; }}};
    for (const auto& [first, read_first] : steps) readings.push_back({first, read_first});
    for (const auto& [first, read_first] : steps) {
        for (const auto& [second, read_second] : steps) {
            readings.push_back({first + " then " + second,
                                [=](const std::string& t) { return read_second(read_first(t)); }});
        }
    }
    const std::vector<std::pair<std::string, Text>> writers = {
        {"plain", [](const std::string& t) { return t; }},
        {"JSON-escaped", [](const std::string& t) { return json_written(t, false, false, false, ""); }},
        {"JSON-escaped, HTML-safe",
         [](const std::string& t) { return json_written(t, true, false, false, "+<>&'"); }},
        {"HTML-escaped", html_escaped},
        {"percent-escaped", [](const std::string& t) { return percent_encoded(t, true); }},
        {"form-escaped", form_encoded},
    };
    ASSERT_EQ(readings.size() * writers.size(), 126u);

    // The cell is named by the request path: /<reading>/<writer>/embeddings.
    LoopbackServer server([&](const httplib::Request& req, httplib::Response& res) {
        const std::size_t reading = std::stoul(req.path.substr(1));
        const std::size_t writer = std::stoul(req.path.substr(req.path.find('/', 1) + 1));
        const std::string sig = req.target.substr(req.target.find("?sig=") + 5);
        const auto echo = [&](const std::string& sent) {
            return writers[writer].second(readings[reading].second(sent));
        };
        res.status = 400;
        res.set_content("bad: " + echo(sig) + " and " + echo(req.get_header_value("X-Sig")), "text/plain");
    });
    const std::string sig = "QZ7K%2BWX9P%5Cn%26MN3R";
    const std::string x_sig = "QZ7K&amp;WX9P\\u002B%2B+MN3R&#92;n";
    for (std::size_t r = 0; r < readings.size(); ++r) {
        for (std::size_t w = 0; w < writers.size(); ++w) {
            SCOPED_TRACE(readings[r].first + ", " + writers[w].first);
            const std::string path =
                std::string("/").append(std::to_string(r)).append("/").append(std::to_string(w));
            const std::string text = failure_text([&] {
                embed_openai_compatible(Value::map({{"base_url", server.url() + path + "?sig=" + sig},
                                                    {"model", "m"},
                                                    {"headers", Value::map({{"X-Sig", x_sig}})}}),
                                        "x");
            });
            EXPECT_EQ(text, "openrouter embeddings: " + server.url() + path +
                                "/embeddings?sig=*** answered HTTP 400: bad: *** and ***");
            for (const std::string& secret : {sig, x_sig}) {
                expect_no_part_of(text, readings[r].second(secret));
            }
        }
    }
    ASSERT_EQ(server.requests().size(), 126u);
    EXPECT_EQ(server.requests()[0].target, "/0/0/embeddings?sig=" + sig);
}

// One failing request made by the embedding driver in a process of its own: the message, and the
// process's peak memory and processor time.
struct DriverRun {
    std::string message;
    long peak_kb = 0;
    long cpu_ms = 0;
};

DriverRun run_embed_driver(std::vector<std::string> args) {
    args.insert(args.begin(), veltrosan::testing::driver_path("embed_driver"));
    const auto run = run_process(args);
    DriverRun out;
    EXPECT_EQ(run.status, 0) << run.err;
    const std::size_t line_end = run.out.find('\n');
    EXPECT_NE(line_end, std::string::npos) << run.out;
    if (line_end == std::string::npos) return out;
    out.message = run.out.substr(0, line_end);
    EXPECT_EQ(
        std::sscanf(run.out.c_str() + line_end + 1, "peak_kb %ld cpu_ms %ld", &out.peak_kb, &out.cpu_ms), 2)
        << run.out;
    return out;
}

// An error answer of up to 64 MiB is cut to what the message shows before it is masked: 60 MB of the
// key's first character, or of "k+," with the key "k", cost a process little more than the answer
// itself. The driver reports its peak memory; the bound is the answer's size with room to spare,
// far below what masking the whole answer took.
TEST(VectorHttp, AHugeErrorAnswerIsCutBeforeItIsMasked) {
    std::string masked_start;
    while (masked_start.size() < 200) masked_start += "***+,";
    const struct {
        std::string what;
        std::string key;
        std::string unit;  // the answer is 60 MB of it
        std::string shown;
    } cases[] = {
        {"the key's first character", kKey, kKey.substr(0, 1), std::string(200, kKey.front())},
        {"a key of one character over and over", "zzzzzzzzzzzzzzzzzzzzzzzzzzzz-0123", "z",
         std::string(200, 'z')},
        {"k+, with the key k", "k", "k+,", masked_start.substr(0, 200)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string body;
        body.reserve(60'000'000);
        while (body.size() < 60'000'000) body += c.unit;
        LoopbackServer server(answer(500, std::move(body)));
        const DriverRun run = run_embed_driver({server.url(), c.key});
        EXPECT_EQ(run.message, "openrouter embeddings: " + server.url() +
                                   "/embeddings answered HTTP 500: " + c.shown + "...");
        EXPECT_LT(run.peak_kb, 300 * 1024)
            << "peak memory " << run.peak_kb << " KiB, processor " << run.cpu_ms << " ms";
    }
}

// A signed token of up to 64 KiB in a configured header, echoed over and over with escapes between
// it, costs a failing request's message no more than a short secret does, and so does a short key
// that stands everywhere in the answer: what is read beyond what is shown does not grow with the
// secrets, one pass over a reading finds them all, and the wider starts read are bounded in all.
// Each answer is also received by a run without the secret, whose processor time (receiving the
// answer) is set aside. The bounds leave a busy machine ample room: the message costs some
// milliseconds, where it took seconds and up to 900 MB.
TEST(VectorHttp, LongSecretsCostAMessageLittle) {
    const auto repeated = [](const std::string& unit, std::size_t size) {
        std::string out;
        out.reserve(size + unit.size());
        while (out.size() < size) out += unit;
        out.resize(size);
        return out;
    };
    // Decoded through, "&%", whose "%" and the token's first two letters (hex digits) make one byte.
    const std::string escapes = R"(%25255Cu0026amp;amp%3B\u0025)";
    const struct {
        std::string what;
        std::size_t token_bytes;  // of the X-Token header's value, 0 for none
        std::string query;        // base_url's
        std::size_t answer_bytes;
        std::string shown;  // the start of the answer as the message shows it
    } cases[] = {
        {"a 4 KiB token", 4096, "", 10'000'000, "***&***&"},
        {"a 16 KiB token", 16384, "", 10'000'000, "***&***&"},
        {"a 64 KiB token", 65536, "", 60'000'000, "***&***&"},
        {"four 0xFF bytes everywhere", 0, "?k=%FF%FF%FF%FF", 4 << 20, "***..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string secret = signed_token(c.token_bytes);
        const RawAnswerServer server(401, c.token_bytes > 0 ? repeated(secret + escapes, c.answer_bytes)
                                                            : std::string(c.answer_bytes, '\xFF'));
        std::vector<std::string> args = {server.url() + "/v1" + c.query, ""};
        if (c.token_bytes > 0) args.insert(args.end(), {"X-Token", secret});
        const DriverRun masked = run_embed_driver(args);
        const DriverRun plain = run_embed_driver({server.url() + "/v1", ""});
        EXPECT_THAT(
            masked.message,
            ::testing::StartsWith("openrouter embeddings: " + server.url() + "/v1/embeddings" +
                                  (c.query.empty() ? "" : "?k=***") + " answered HTTP 401: " + c.shown));
        EXPECT_THAT(masked.message, ::testing::EndsWith("..."));
        expect_no_part_of(masked.message, secret);
        EXPECT_LT(masked.cpu_ms - plain.cpu_ms, 1000)
            << "processor " << masked.cpu_ms << " ms, receiving " << plain.cpu_ms << " ms";
        EXPECT_LT(masked.peak_kb, 300 * 1024) << "peak memory " << masked.peak_kb << " KiB";
    }
}

// Only the start of an answer is read: a secret whose echo runs on beyond it shows only as a mask,
// wherever the cut falls in the echo, between two escapes or inside one (a JSON escape, a numbered
// HTML reference, a percent-escape). The echo starts a few bytes further on in each case, so that
// the cut of every start read falls at every byte of an escape.
TEST(VectorHttp, ASecretThatRunsPastTheCutShowsOnlyAsAMask) {
    const std::string secret = signed_token(65536);
    using Writer = std::function<std::string(const std::string&)>;
    const std::vector<std::pair<std::string, Writer>> writers = {
        {"as it is", [](const std::string& t) { return t; }},
        {"JSON, every character", [](const std::string& t) { return json_every_character(t, false); }},
        {"HTML, every character in decimal",
         [](const std::string& t) { return html_numbered(t, false, false); }},
        {"percent, every byte",
         [](const std::string& t) {
             std::string out;
             for (const char c : t) {
                 char buf[4];
                 std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
                 out += buf;
             }
             return out;
         }},
    };
    for (const auto& [what, write] : writers) {
        const std::string echo = write(secret);
        for (std::size_t shift = 0; shift < 12; ++shift) {
            SCOPED_TRACE(what + ", " + std::to_string(shift) + " bytes on");
            const std::string start = "invalid token: " + std::string(shift, '-');
            const RawAnswerServer server(401, start + echo + std::string(1 << 20, 'z'));
            const std::string text = failure_text([&] {
                embed_openai_compatible(Value::map({{"base_url", server.url()},
                                                    {"model", "m"},
                                                    {"headers", Value::map({{"X-Token", secret}})}}),
                                        "x");
            });
            EXPECT_THAT(text, ::testing::StartsWith("openrouter embeddings: " + server.url() +
                                                    "/embeddings answered HTTP 401: " + start + "***"));
            EXPECT_THAT(text, ::testing::EndsWith("..."));
            expect_no_part_of(text, secret);
        }
    }
}
}  // namespace
