// The HTTP embedding providers: one JSON POST on libcurl per text, nothing kept between calls.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "console/printplus.hpp"
#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "db/vector.hpp"

namespace veltrosan::db {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr double kDefaultTimeoutSeconds = 120.0;
constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;
constexpr std::size_t kShownBodyBytes = 200;
constexpr std::string_view kMask = "***";

struct Provider {
    std::string name;          // in messages
    std::string default_base;  // empty: base_url is required
    std::string path;          // appended to the base URL
    std::vector<std::string>
        vector_path;  // from the answer to the vector: object keys, "0" for a first element
};

// Where a request goes, and what a message may show of it (no user or password, the query's values
// masked).
struct Target {
    std::string url;
    std::string shown;
    bool https = false;
    bool loopback = false;
    bool credentials = false;
};

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

[[noreturn]] void fail(const Provider& p, const std::string& what) {
    throw std::runtime_error(p.name + " embeddings: " + what);
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

bool is_loopback_host(std::string host) {
    if (host == "localhost") return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

// JSON string escapes decoded wherever they stand (a body need not be well-formed JSON to echo a
// key): \uXXXX in either hex case, surrogate pairs joined, a lone surrogate as U+FFFD. A backslash
// that starts no escape stays as it is.
std::string json_unescaped(std::string_view text) {
    const auto unit_at = [&](std::size_t at) -> int {  // the code unit of "\uXXXX" at `at`, or -1
        if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
        unsigned unit = 0;
        const char* digits = text.data() + at + 2;
        const auto [end, ec] = std::from_chars(digits, digits + 4, unit, 16);
        return ec == std::errc() && end == digits + 4 ? static_cast<int>(unit) : -1;
    };
    static constexpr std::string_view kEscaped = "\"\\/bfnrt";
    static constexpr std::string_view kPlain = "\"\\/\b\f\n\r\t";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t simple =
            text[i] == '\\' && i + 1 < text.size() ? kEscaped.find(text[i + 1]) : std::string_view::npos;
        if (simple != std::string_view::npos) {
            out += kPlain[simple];
            ++i;
            continue;
        }
        const int unit = unit_at(i);
        if (unit < 0) {
            out += text[i];
            continue;
        }
        i += 5;
        char32_t cp = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const int low = unit_at(i + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                     (static_cast<char32_t>(low) - 0xDC00);
                i += 6;
            } else {
                cp = 0xFFFD;
            }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            cp = 0xFFFD;
        }
        unicode::append_utf8(out, cp);
    }
    return out;
}

// Percent-escapes (%XX in either hex case) decoded; a "%" that starts none stays as it is.
std::string percent_decoded(const std::string& text) {
    if (text.find('%') == std::string::npos) return text;
    int size = 0;
    char* plain = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &size);
    if (plain == nullptr) throw std::bad_alloc();
    std::string out(plain, static_cast<std::size_t>(size));
    curl_free(plain);
    return out;
}

struct NamedReference {
    std::string_view name;
    std::string_view text;
};

#include "db/html_entities.inc"

// HTML character references decoded wherever they stand: "&#" decimal digits ";", "&#x" (or "&#X")
// hex digits ";", and the named ones of HTML ("&amp;", "&plus;", "&eacute;"), each closed by ";" as
// writers close them. A number that is no character (0, a surrogate, beyond U+10FFFF) becomes
// U+FFFD, as an HTML parser makes it. An "&" that starts none stays as it is.
std::string html_unescaped(std::string_view text) {
    if (text.find('&') == std::string_view::npos) return std::string(text);
    const auto digit_value = [](char c, unsigned base) -> int {
        const int value = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
    };
    const auto alnum = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        std::size_t end = i + 1;
        if (end < text.size() && text[end] == '#') {
            const bool hex = end + 1 < text.size() && (text[end + 1] == 'x' || text[end + 1] == 'X');
            const unsigned base = hex ? 16 : 10;
            end += hex ? 2 : 1;
            const std::size_t digits = end;
            char32_t cp = 0;
            for (int d; end < text.size() && (d = digit_value(text[end], base)) >= 0; ++end) {
                cp = std::min<char32_t>(cp * base + static_cast<char32_t>(d), 0x110000);  // no overflow
            }
            if (end > digits && end < text.size() && text[end] == ';') {
                if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
                unicode::append_utf8(out, cp);
                i = end + 1;
                continue;
            }
        } else {
            while (end < text.size() && end - i <= kLongestReferenceName && alnum(text[end])) ++end;
            if (end > i + 1 && end < text.size() && text[end] == ';') {
                const std::string_view name = text.substr(i + 1, end - i - 1);
                const auto* found =
                    std::lower_bound(std::begin(kNamedReferences), std::end(kNamedReferences), name,
                                     [](const NamedReference& r, std::string_view n) { return r.name < n; });
                if (found != std::end(kNamedReferences) && found->name == name) {
                    out += found->text;
                    i = end + 1;
                    continue;
                }
            }
        }
        out += text[i++];
    }
    return out;
}

// A form reading of a query takes "+" for a blank, and a form writer writes a blank as "+".
std::string with_replaced(std::string text, char from, char to) {
    std::replace(text.begin(), text.end(), from, to);
    return text;
}

constexpr int kDecodeRounds = 4;

// How an answer is decoded: JSON escapes, then HTML references, then percent-escapes, again while
// that changes the text, kDecodeRounds rounds at most. `seen` gets the text as it stands and after
// every step, and its result goes on (the masking of the secrets, or the text as it is).
template <typename Seen>
std::string decoded(std::string_view text, const Seen& seen) {
    std::string plain = seen(text);
    for (int round = 0; round < kDecodeRounds; ++round) {
        std::string next = seen(percent_decoded(seen(html_unescaped(seen(json_unescaped(plain))))));
        if (next == plain) break;
        plain = std::move(next);
    }
    return plain;
}

// A form reader's reading of a query: "+" taken for a blank, then the percent-escapes decoded.
std::string form_read(const std::string& text) { return percent_decoded(with_replaced(text, '+', ' ')); }

// The readings of a secret a server may echo, as `Secrets` explains them: 14 at most.
std::vector<std::string> readings_of(const std::string& secret) {
    const auto as_it_is = [](std::string_view text) { return std::string(text); };
    const std::string form = form_read(secret);
    std::vector<std::string> readings = {secret, with_replaced(secret, '+', ' '), form,
                                         with_replaced(percent_decoded(secret), '+', ' '),
                                         decoded(secret, as_it_is)};
    const auto each_decoding = [&](const auto& decode) {
        const std::string once = decode(secret);
        readings.push_back(once);
        readings.push_back(decode(form));
        readings.push_back(form_read(once));
    };
    each_decoding(json_unescaped);
    each_decoding(html_unescaped);
    each_decoding(percent_decoded);
    return readings;
}

// Secrets of one request (the key, the configured header values, what base_url carries beyond its
// host and path), kept out of every text that comes from elsewhere (a server's answer, libcurl's
// error) before it goes into a message.
//
// A server may echo a secret in whatever form its writer chooses: JSON escapes of any character
// in either hex case (several writers escape + < > & ' for HTML), HTML character references
// (numbered in decimal or hex, or named), percent-escapes, or one inside the other (a
// percent-encoded key in a JSON string, an upstream's JSON answer quoted in a proxy's). So a text
// is not searched for a list of guessed forms of its writer: it is decoded as `decoded` does, and
// the secrets are masked in the text as it stands and after every step. The message shows the
// decoded, masked text.
//
// What a server echoes may also be its own reading of a secret: a secret that holds escapes
// ("%41", "\u0041", "&amp;") may come back decoded once by any of the three, or decoded through
// and through; a query read as a form has its "+" as blanks and then its percent-escapes decoded
// (a careless reader takes the "+" after decoding, another only the "+" as blanks); and a reader
// may decode once more what it read as a form, or read as a form what it decoded once. So a
// secret's readings are: as written; "+" as a blank; read as a form, and carelessly; decoded
// through; and for each of the three decodings, decoded once, the form reading decoded once, and
// decoded once then read as a form (14, `readings_of`). The answer's own decoding then undoes
// the escapes its writer put around a reading, and decodes what the reading holds as it goes: the
// form reading of "QZ7K+WX9P%5Cn%26MN3R" written back HTML-escaped, "QZ7K WX9P\n&amp;MN3R", is
// masked once its JSON escapes and HTML references are decoded, as the form reading JSON-decoded.
// Longer chains of readings (a decoding on both sides of a form reading) are left out. The
// readings, each also with its blanks written as "+" by a form writer, are the forms a secret is
// masked in: 28 at most, so that masking costs about the same whatever the secret holds (every
// sequence of the decodings would make tens of thousands of forms of a secret whose escapes nest in
// one another).
//
// Each masking finds every form of every secret in the text as it stands, joins the places that
// overlap or touch, and writes one mask over each: secrets that overlap or hold one another leave
// no part of either, and the masks already in a text (or a secret made of the mask's own "*") are
// never multiplied, so the work grows with the text only.
//
// A secret of at least kMaskAnywhereBytes bytes is masked wherever it occurs. A shorter one
// (api_key "1", a header "en") is masked only where it stands as a whole token, with no letter,
// digit, ".", "-" or "_" beside it: masked inside other words and numbers it would garble the
// message ("127.0.0.1" -> "***27.0.0.***") while telling nothing, and a text that merely contains
// those few characters does not show the secret.
//
// A secret may also be kept for where it stands only (`followed_by`): base_url's short user name is
// masked where one of the texts given follows it, and nowhere else (see add_url_secrets).
class Secrets {
public:
    // `followed_by` empty: the secret is masked wherever it stands (as a whole token if it is short).
    // Otherwise only where one of those texts follows it.
    void add(const std::string& secret, const std::vector<std::string>& followed_by = {}) {
        for (const std::string& reading : readings_of(secret)) {
            keep(reading, followed_by);
            keep(with_replaced(reading, ' ', '+'), followed_by);
        }
    }

    // The texts searched for, every form of every secret once.
    std::size_t size() const { return secrets_.size(); }

    std::string scrub(std::string_view text) const {
        return decoded(text, [this](std::string_view step) { return masked(step); });
    }

private:
    static constexpr std::size_t kMaskAnywhereBytes = 8;

    struct Secret {
        std::string text;
        bool anywhere;                         // long enough to be masked inside other text too
        std::vector<std::string> followed_by;  // empty, or masked only where one of these follows
    };

    // A form kept twice is masked wherever either would mask it.
    void keep(std::string form, const std::vector<std::string>& followed_by) {
        if (form.empty()) return;
        const auto same = [&](const Secret& s) { return s.text == form; };
        const auto kept = std::find_if(secrets_.begin(), secrets_.end(), same);
        if (kept == secrets_.end()) {
            const bool anywhere = form.size() >= kMaskAnywhereBytes;
            secrets_.push_back({std::move(form), anywhere, followed_by});
        } else if (followed_by.empty()) {
            kept->followed_by.clear();
        } else if (!kept->followed_by.empty()) {
            for (const std::string& after : followed_by) {
                if (std::find(kept->followed_by.begin(), kept->followed_by.end(), after) ==
                    kept->followed_by.end()) {
                    kept->followed_by.push_back(after);
                }
            }
        }
    }

    static bool followed(const Secret& secret, std::string_view rest) {
        return secret.followed_by.empty() ||
               std::any_of(secret.followed_by.begin(), secret.followed_by.end(),
                           [&](const std::string& after) { return rest.starts_with(after); });
    }

    std::string masked(std::string_view text) const {
        // [begin, end) of every occurrence; one secret's come in order, and a run of them is kept as one.
        std::vector<std::pair<std::size_t, std::size_t>> spans;
        for (const Secret& secret : secrets_) {
            const std::size_t size = secret.text.size();
            const std::size_t first = spans.size();
            for (std::size_t pos = text.find(secret.text); pos != std::string_view::npos;
                 pos = text.find(secret.text, pos + 1)) {
                if (!secret.anywhere && !whole_token(text, pos, size)) continue;
                if (!followed(secret, text.substr(pos + size))) continue;
                if (spans.size() > first && spans.back().second >= pos) {
                    spans.back().second = pos + size;
                } else {
                    spans.emplace_back(pos, pos + size);
                }
            }
        }
        std::sort(spans.begin(), spans.end());
        std::string out;
        out.reserve(text.size());
        std::size_t done = 0;
        for (std::size_t i = 0; i < spans.size();) {
            const std::size_t begin = spans[i].first;
            std::size_t end = spans[i].second;
            for (++i; i < spans.size() && spans[i].first <= end; ++i) end = std::max(end, spans[i].second);
            out.append(text.substr(done, begin - done));
            out.append(kMask);
            done = end;
        }
        out.append(text.substr(done));
        return out;
    }

    static bool token_char(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
    }

    static bool whole_token(std::string_view text, std::size_t pos, std::size_t size) {
        return (pos == 0 || !token_char(text[pos - 1])) &&
               (pos + size == text.size() || !token_char(text[pos + size]));
    }

    std::vector<Secret> secrets_;
};

// The fields of a query: a name with "=" and its value, or a field without "=", all of which is
// taken for a value (a key may be passed so).
struct QueryField {
    std::string_view name;  // with its "=", empty for a field without one
    std::string_view value;
};

std::vector<QueryField> query_fields(std::string_view query) {
    std::vector<QueryField> fields;
    for (std::size_t start = 0; start <= query.size();) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view field = query.substr(start, end - start);
        const std::size_t equals = field.find('=');
        if (equals == std::string_view::npos) {
            fields.push_back({{}, field});
        } else {
            fields.push_back({field.substr(0, equals + 1), field.substr(equals + 1)});
        }
        start = end + 1;
    }
    return fields;
}

// A user name at least this long may be a key given as a user name (some services take the key as
// the user of Basic credentials), and is masked wherever it stands. A random key carries 64 bits at
// the very least, 16 characters in hex and more in any other writing, and the keys services hand
// out are longer still (20 to 100 characters); user names and the words and codes of an answer
// ("bad", "error", "admin", "unauthorized", "rate_limited") are shorter, so that a word of the
// answer that is also the user name (which would be masked there) is rare from this length on.
constexpr std::size_t kKeyLikeBytes = 16;

// The parts of a URL that must not show: its password, the Basic credentials libcurl makes of the
// user name and password, and the values of its query as the server gets them, escapes and all (a
// form reader's reading of the "+" comes before their decoding). A user name is an identity rather
// than a key: the URL a message shows leaves it out, and an answer shows it masked only where it
// stands as a user name: before "@" (a URL's user info), or before ":" and the password, or the
// mask that took the password's place (a URL's user info, the Basic credentials decoded); or
// wherever it stands once it is long enough to be a key. Masked everywhere, a user "bad" or "error"
// would garble the answer ("*** request", {"***": ...}).
void add_url_secrets(CURLU* url, Secrets& secrets) {
    const auto user = url_part(url, CURLUPART_USER);
    const auto password = url_part(url, CURLUPART_PASSWORD);
    const std::string name = percent_decoded(user.value_or(""));
    const std::string pass = percent_decoded(password.value_or(""));
    if (password) secrets.add(pass);
    if (name.size() >= kKeyLikeBytes) {
        secrets.add(name);
    } else if (user) {
        std::vector<std::string> as_user_name = {"@"};
        if (password) {
            const std::string colon = ":";
            as_user_name.push_back(pass.empty() ? colon + "@" : colon + pass);
            if (!pass.empty()) as_user_name.push_back(colon + std::string(kMask));
        }
        secrets.add(name, as_user_name);
    }
    if (user || password) secrets.add(base64::encode(name + ":" + pass));
    const std::string query = url_part(url, CURLUPART_QUERY).value_or("");
    for (const QueryField& field : query_fields(query)) secrets.add(std::string(field.value));
}

// The query as a message shows it: the names, every value masked.
std::string shown_query(std::string_view query) {
    std::string out;
    const std::vector<QueryField> fields = query_fields(query);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += '&';
        out += fields[i].name;
        if (!fields[i].value.empty()) out += kMask;
    }
    return out;
}

// The request URL: base_url with the provider's path after its own path and before its query. A
// fragment ("#...") is never sent to a server, so it is left out.
std::string request_url(std::string base, std::string_view provider_path) {
    base.resize(std::min(base.find('#'), base.size()));
    const std::size_t query_at = std::min(base.find('?'), base.size());
    const std::string query = base.substr(query_at);
    base.resize(query_at);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + std::string(provider_path) + query;
}

constexpr const char* kUrlForm =
    "base_url is no URL of the form http://host[:port][/path][?query] or https://...";

// base_url as it is written must name its scheme, "//" and a host. libcurl is lenient where they
// are missing: with the provider's path after it, "http:?k=v" or "http:///" reads as
// "http:/embeddings", a URL whose host is the provider's path.
void check_base_url(const Provider& p, std::string_view url) {
    const std::size_t colon = url.find(':');
    const std::string scheme = unicode::lower(url.substr(0, colon == std::string_view::npos ? 0 : colon));
    if ((scheme != "http" && scheme != "https") || url.substr(colon + 1, 2) != "//") {
        fail(p, "base_url must start with http:// or https://");
    }
    std::string_view host = url.substr(colon + 3);
    host = host.substr(0, host.find_first_of("/?#"));  // the authority
    if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    host = host.substr(0, host.starts_with('[') ? host.find(']') : host.find(':'));  // no port
    if (host.empty()) fail(p, kUrlForm);
}

Target target_of(const Provider& p, const Value& options, Secrets& secrets) {
    const Value* base = options.find("base_url");
    std::string url;
    if (base != nullptr && !base->is_null()) {
        if (!base->is_text()) fail(p, "base_url must be text");
        url = base->as_text();
    } else if (p.default_base.empty()) {
        fail(p, "base_url is required");
    } else {
        url = p.default_base;
    }
    check_base_url(p, url);
    url = request_url(std::move(url), p.path);

    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed) throw std::bad_alloc();
    // libcurl takes the URL as a C string: one holding a NUL would be cut there without a word.
    if (url.find('\0') != std::string::npos ||
        curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        fail(p, kUrlForm);
    }
    add_url_secrets(parsed.get(), secrets);
    Target t;
    t.url = url;
    const std::string scheme = url_part(parsed.get(), CURLUPART_SCHEME).value_or("");
    t.https = scheme == "https";
    const std::string host = url_part(parsed.get(), CURLUPART_HOST).value_or("");
    t.loopback = is_loopback_host(host);
    t.credentials = url_part(parsed.get(), CURLUPART_USER) || url_part(parsed.get(), CURLUPART_PASSWORD);
    const auto port = url_part(parsed.get(), CURLUPART_PORT);
    const auto query = url_part(parsed.get(), CURLUPART_QUERY);
    t.shown = visible(scheme + "://" + host + (port ? ":" + *port : std::string()) +
                      url_part(parsed.get(), CURLUPART_PATH).value_or("") +
                      (query && !query->empty() ? "?" + shown_query(*query) : std::string()));
    return t;
}

long timeout_ms(const Provider& p, const Value& options) {
    const Value* timeout = options.find("timeout");
    if (timeout == nullptr || timeout->is_null()) return static_cast<long>(kDefaultTimeoutSeconds * 1000);
    if (!timeout->is_number() || !(timeout->number() > 0) || timeout->number() > 1e6) {
        fail(p, "timeout must be a positive number of seconds");
    }
    return static_cast<long>(std::ceil(timeout->number() * 1000));
}

ordered_json to_json(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            return nullptr;
        case Value::Kind::Bool:
            return v.as_bool();
        case Value::Kind::Int:
            return v.as_int();
        case Value::Kind::Float:
            return v.as_float();
        case Value::Kind::Text:
            return v.as_text();
        case Value::Kind::List: {
            ordered_json out = ordered_json::array();
            for (const Value& item : v.as_list()) out.push_back(to_json(item));
            return out;
        }
        case Value::Kind::Map: {
            ordered_json out = ordered_json::object();
            for (const auto& [key, item] : v.as_map()) out[key] = to_json(item);
            return out;
        }
    }
    return nullptr;
}

// The options the client reads itself; every other one is a field of the request body.
bool client_option(std::string_view key) {
    return key == "base_url" || key == "timeout" || key == "headers" || key == "api_key";
}

std::string request_body(const Provider& p, const Value& options, const std::string& text) {
    const Value* model = options.find("model");
    if (model == nullptr || !model->is_text() || model->as_text().empty()) fail(p, "model is required");
    ordered_json body = ordered_json::object();
    body["model"] = model->as_text();
    body["input"] = text;
    for (const auto& [key, value] : options.as_map()) {
        if (!client_option(key) && !body.contains(key)) body[key] = to_json(value);
    }
    return body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Text from elsewhere, decoded and masked, made fit for a message: on one line (the controls of
// ASCII as blanks), and the C1 controls and bytes that are no UTF-8 that decoding may have made
// escaped as the console escapes them.
std::string one_line(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return visible(text);
}

// The start of an answer for a message, cut at a character boundary.
std::string short_body(const std::string& body, const Secrets& secrets) {
    std::string text = secrets.scrub(body);
    const bool cut = text.size() > kShownBodyBytes;
    if (cut) {
        std::size_t end = kShownBodyBytes;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
        text.resize(end);
    }
    if (text.empty()) return "(empty body)";
    return one_line(std::move(text)) + (cut ? "..." : "");
}

// Whether a header text holds a character that must not go out in a header. A line break would end
// the header early: what follows would become headers of its own, or the start of the body (a YAML
// block scalar ends with one). NUL would end the C string libcurl takes the header as, and a
// shorter key would leave without a word. The other controls (C0, DEL, C1 such as NEL) and the
// Unicode line and paragraph separators would go out inside the header, where a server or a proxy
// may take them for a break of its own; so would a byte that is no UTF-8 (a Latin-1 NEL, 0x85),
// which the server may read as Latin-1. TAB is allowed: HTTP allows it inside a header value.
enum class HeaderText { Fine, LineBreak, NotUtf8, Control };

HeaderText header_text(std::string_view text) {
    if (text.find_first_of("\r\n") != std::string_view::npos) return HeaderText::LineBreak;
    if (unicode::invalid_utf8_at(text) != std::string_view::npos) return HeaderText::NotUtf8;
    for (const char32_t cp : unicode::decode(text)) {
        if (cp != U'\t' && (cp == 0 || unicode::is_control(cp) || cp == 0x2028 || cp == 0x2029)) {
            return HeaderText::Control;
        }
    }
    return HeaderText::Fine;
}

// A header name is an HTTP token: ASCII letters, digits and !#$%&'*+-.^_`|~, at least one.
bool header_name(std::string_view name) {
    static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               kMarks.find(c) != std::string_view::npos;
    });
}

// Headers that say where a request ends or goes, which libcurl writes itself: configured ones would
// go out as given, and a Content-Length shorter than the body makes the server read the rest as a
// second request on the same connection.
bool frames_the_request(std::string_view name) {
    const std::string lower = unicode::lower(name);
    return lower == "content-length" || lower == "transfer-encoding" || lower == "host" ||
           lower == "connection";
}

// Request headers: JSON in and out, the bearer key, then the configured ones. Every text is checked
// whole before any C string is made of it.
std::unique_ptr<curl_slist, SlistDeleter> request_headers(const Provider& p, const Value& options,
                                                          const Target& target, Secrets& secrets) {
    const auto refuse_controls = [&](std::string_view text, const std::string& what) {
        switch (header_text(text)) {
            case HeaderText::Fine:
                return;
            case HeaderText::LineBreak:
                fail(p, what + " holds a line break");
            case HeaderText::NotUtf8:
                fail(p, what + " holds a byte that is not UTF-8");
            case HeaderText::Control:
                fail(p, what + " holds a control character");
        }
    };
    std::vector<std::string> lines = {"Content-Type: application/json", "Accept: application/json"};
    if (const Value* key = options.find("api_key"); key != nullptr && !key->is_null()) {
        if (!key->is_text()) fail(p, "api_key must be text");
        if (!target.https && !target.loopback) {
            fail(p, "refusing to send api_key over plain http to " + target.shown +
                        "; use https or a loopback address");
        }
        refuse_controls(key->as_text(), "api_key");
        secrets.add(key->as_text());
        lines.push_back("Authorization: Bearer " + key->as_text());
    }
    if (const Value* headers = options.find("headers"); headers != nullptr && !headers->is_null()) {
        if (!headers->is_map()) fail(p, "headers must be a map of header names to texts");
        for (const auto& [name, value] : headers->as_map()) {
            // A value of null would go out as its display text, "None".
            if (!header_name(name) || value.is_container() || value.is_null())
                fail(p, "header " + visible(name) + " is malformed");
            if (frames_the_request(name))
                fail(p, "header " + name + " frames the request and is set by the client");
            const std::string text = value.str();
            refuse_controls(text, "header " + name);
            secrets.add(text);
            lines.push_back(name + ": " + text);
        }
    }
    std::unique_ptr<curl_slist, SlistDeleter> list;
    for (const auto& line : lines) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown == nullptr) throw std::bad_alloc();
        list.release();
        list.reset(grown);
    }
    return list;
}

size_t collect(char* data, size_t size, size_t count, void* sink) {
    auto* answer = static_cast<std::string*>(sink);
    const size_t n = size * count;
    if (answer->size() + n > kMaxAnswerBytes) return 0;  // aborts the transfer
    answer->append(data, n);
    return n;
}

void curl_global_once() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) throw std::runtime_error(std::string("libcurl: ") + curl_easy_strerror(rc));
}

template <typename T>
void set(CURL* curl, CURLoption option, T value) {
    if (curl_easy_setopt(curl, option, value) != CURLE_OK)
        throw std::runtime_error("libcurl refused an option");
}

Value embed_over_http(const Provider& p, const Value& options, const std::string& text) {
    if (!options.is_map()) fail(p, "options must be a map");
    Secrets secrets;
    const Target target = target_of(p, options, secrets);
    const std::string body = request_body(p, options, text);
    const long timeout = timeout_ms(p, options);
    if (target.credentials && !target.https && !target.loopback) {
        fail(p, "refusing to send the credentials of base_url over plain http to " + target.shown);
    }
    const auto headers = request_headers(p, options, target, secrets);

    curl_global_once();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw std::runtime_error("libcurl could not start a request");
    std::string answer;
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    set(c, CURLOPT_URL, target.url.c_str());
    set(c, CURLOPT_PROTOCOLS_STR, "http,https");
    set(c, CURLOPT_FOLLOWLOCATION, 0L);  // a redirect never carries the key elsewhere
    set(c, CURLOPT_SSL_VERIFYPEER, 1L);
    set(c, CURLOPT_SSL_VERIFYHOST, 2L);
    set(c, CURLOPT_NOSIGNAL, 1L);
    set(c, CURLOPT_TIMEOUT_MS, timeout);
    set(c, CURLOPT_POSTFIELDS, body.c_str());
    set(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(c, CURLOPT_HTTPHEADER, headers.get());
    set(c, CURLOPT_WRITEFUNCTION, &collect);
    set(c, CURLOPT_WRITEDATA, &answer);
    set(c, CURLOPT_ERRORBUFFER, error);
    if (target.loopback) set(c, CURLOPT_NOPROXY, "*");

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        const std::string reason = rc == CURLE_WRITE_ERROR ? "the answer is larger than 64 MiB"
                                   : error[0] != '\0'      ? std::string(error)
                                                           : std::string(curl_easy_strerror(rc));
        fail(p, "request to " + target.shown + " failed: " + one_line(secrets.scrub(reason)));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        fail(p,
             target.shown + " answered HTTP " + std::to_string(status) + ": " + short_body(answer, secrets));
    }

    const json doc = json::parse(answer, nullptr, false);
    if (doc.is_discarded())
        fail(p, target.shown + " answered with a malformed body: " + short_body(answer, secrets));
    const json* at = &doc;
    for (const auto& step : p.vector_path) {
        if (step == "0") {
            at = at->is_array() && !at->empty() ? &(*at)[0] : nullptr;
        } else {
            at = at->is_object() && at->contains(step) ? &(*at)[step] : nullptr;
        }
        if (at == nullptr) break;
    }
    Value vector = Value::list();
    if (at != nullptr && at->is_array()) {
        for (const json& x : *at) {
            if (!x.is_number()) {
                vector = Value::list();
                break;
            }
            vector.push_back(Value(x.get<double>()));
        }
    }
    if (vector.size() == 0)
        fail(p, target.shown + " answered without an embedding: " + short_body(answer, secrets));
    return vector;
}

}  // namespace

std::size_t secretformcount(const std::string& secret) {
    Secrets secrets;
    secrets.add(secret);
    return secrets.size();
}

Value embed_ollama(const Value& options, const std::string& text) {
    static const Provider ollama{"ollama", "http://localhost:11434", "/api/embed", {"embeddings", "0"}};
    return embed_over_http(ollama, options, text);
}

Value embed_openai_compatible(const Value& options, const std::string& text) {
    static const Provider openai{"openrouter", "", "/embeddings", {"data", "0", "embedding"}};
    return embed_over_http(openai, options, text);
}

}  // namespace veltrosan::db
