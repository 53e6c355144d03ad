// The HTTP embedding providers: one JSON POST on libcurl per text, nothing kept between calls.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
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

// ---- Reading an answer as its server may have written it ----

// A span [begin, end) of a text that is read (an answer holds at most 64 MiB).
struct Span {
    std::uint32_t begin;
    std::uint32_t end;
};

// A text read out of another, and for each of its bytes the span of the other it stands for: the
// bytes a decoded escape gives stand for the whole escape.
struct Reading {
    std::string text;
    std::vector<Span> from;
};

Reading as_written(std::string_view text) {
    Reading r{std::string(text), {}};
    r.from.reserve(text.size());
    for (std::uint32_t i = 0; i < text.size(); ++i) r.from.push_back({i, i + 1});
    return r;
}

// One way of escaping text, read back: `escape_at` appends the text of the escape that starts at
// `at` (where `marker` stands) to `out` and returns the escape's length, or returns 0 where none
// starts there. `cut_short` tells whether the end of a text, from a marker on, may be the start of
// an escape that the text's cut has shortened.
struct Step {
    char marker;
    std::size_t (*escape_at)(std::string_view text, std::size_t at, std::string& out);
    bool (*cut_short)(std::string_view rest);
};

bool hex_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The code unit of "\uXXXX" at `at`, in either hex case, or -1.
int json_unit_at(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    unsigned unit = 0;
    const char* digits = text.data() + at + 2;
    const auto [end, ec] = std::from_chars(digits, digits + 4, unit, 16);
    return ec == std::errc() && end == digits + 4 ? static_cast<int>(unit) : -1;
}

// JSON string escapes, wherever they stand (a body need not be well-formed JSON to echo a key):
// \uXXXX in either hex case, surrogate pairs joined, a lone surrogate as U+FFFD.
std::size_t json_escape_at(std::string_view text, std::size_t at, std::string& out) {
    static constexpr std::string_view kEscaped = "\"\\/bfnrt";
    static constexpr std::string_view kPlain = "\"\\/\b\f\n\r\t";
    if (at + 1 < text.size()) {
        if (const std::size_t simple = kEscaped.find(text[at + 1]); simple != std::string_view::npos) {
            out += kPlain[simple];
            return 2;
        }
    }
    const int unit = json_unit_at(text, at);
    if (unit < 0) return 0;
    std::size_t used = 6;
    char32_t cp = static_cast<char32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = json_unit_at(text, at + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                 (static_cast<char32_t>(low) - 0xDC00);
            used = 12;
        } else {
            cp = 0xFFFD;
        }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        cp = 0xFFFD;
    }
    unicode::append_utf8(out, cp);
    return used;
}

struct NamedReference {
    std::string_view name;
    std::string_view text;
};

#include "db/html_entities.inc"

int digit_value(char c, unsigned base) {
    const int value = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

// "\", "\u" and fewer than four hex digits, or a high surrogate that a low one may follow.
bool json_cut_short(std::string_view rest) {
    const auto unit_begun = [](std::string_view t) {
        return t == "\\" || (t.starts_with("\\u") && t.size() < 6 && hex_digits(t.substr(2)));
    };
    if (unit_begun(rest)) return true;
    const int unit = json_unit_at(rest, 0);
    return unit >= 0xD800 && unit <= 0xDBFF && (rest.size() == 6 || unit_begun(rest.substr(6)));
}

// HTML character references: "&#" decimal digits ";", "&#x" (or "&#X") hex digits ";", and the
// named ones of HTML ("&amp;", "&plus;", "&eacute;"), each closed by ";" as writers close them. A
// number that is no character (0, a surrogate, beyond U+10FFFF) is U+FFFD, as an HTML parser makes
// it.
std::size_t html_reference_at(std::string_view text, std::size_t at, std::string& out) {
    std::size_t end = at + 1;
    if (end < text.size() && text[end] == '#') {
        const bool hex = end + 1 < text.size() && (text[end + 1] == 'x' || text[end + 1] == 'X');
        const unsigned base = hex ? 16 : 10;
        end += hex ? 2 : 1;
        const std::size_t digits = end;
        char32_t cp = 0;
        for (int d; end < text.size() && (d = digit_value(text[end], base)) >= 0; ++end) {
            cp = std::min<char32_t>(cp * base + static_cast<char32_t>(d), 0x110000);  // no overflow
        }
        if (end == digits || end == text.size() || text[end] != ';') return 0;
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        unicode::append_utf8(out, cp);
        return end + 1 - at;
    }
    const auto alnum = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    while (end < text.size() && end - at <= kLongestReferenceName && alnum(text[end])) ++end;
    if (end == at + 1 || end == text.size() || text[end] != ';') return 0;
    const std::string_view name = text.substr(at + 1, end - at - 1);
    const auto* found =
        std::lower_bound(std::begin(kNamedReferences), std::end(kNamedReferences), name,
                         [](const NamedReference& r, std::string_view n) { return r.name < n; });
    if (found == std::end(kNamedReferences) || found->name != name) return 0;
    out += found->text;
    return end + 1 - at;
}

// "&", "&#" and digits, or "&" and the letters and digits of a name, without their ";".
bool html_cut_short(std::string_view rest) {
    if (rest.starts_with("&#")) {
        rest.remove_prefix(2);
        if (rest.starts_with('x') || rest.starts_with('X')) return hex_digits(rest.substr(1));
        return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    return rest.size() <= kLongestReferenceName + 1 && std::all_of(rest.begin() + 1, rest.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c));
           });
}

// Percent-escapes, %XX in either hex case.
std::size_t percent_escape_at(std::string_view text, std::size_t at, std::string& out) {
    if (at + 2 >= text.size()) return 0;
    const int high = digit_value(text[at + 1], 16);
    const int low = digit_value(text[at + 2], 16);
    if (high < 0 || low < 0) return 0;
    out += static_cast<char>(high * 16 + low);
    return 3;
}

bool percent_cut_short(std::string_view rest) { return rest.size() < 3 && hex_digits(rest.substr(1)); }

constexpr Step kPercent{'%', percent_escape_at, percent_cut_short};
constexpr Step kSteps[] = {
    {'\\', json_escape_at, json_cut_short}, {'&', html_reference_at, html_cut_short}, kPercent};

// `in` with every escape `step` knows read, or nothing where it holds none. An escape cut short or
// malformed stays as it stands; but where `in` is the start of a text cut short (`cut`), the reading
// ends before an escape the cut may have shortened, whose text is not known.
std::optional<Reading> read_by(const Reading& in, const Step& step, bool cut) {
    const std::string_view text = in.text;
    if (text.find(step.marker) == std::string_view::npos) return std::nullopt;
    Reading out;
    out.text.reserve(text.size());
    out.from.reserve(text.size());
    bool changed = false;
    for (std::size_t i = 0;;) {
        const std::size_t at = std::min(text.find(step.marker, i), text.size());
        out.text.append(text.substr(i, at - i));
        out.from.insert(out.from.end(), in.from.begin() + static_cast<std::ptrdiff_t>(i),
                        in.from.begin() + static_cast<std::ptrdiff_t>(at));
        if (at == text.size()) break;
        if (cut && step.cut_short(text.substr(at))) {
            changed = true;
            break;
        }
        std::size_t used = step.escape_at(text, at, out.text);
        if (used == 0) {
            out.text += text[at];
            used = 1;
        } else {
            changed = true;
        }
        out.from.resize(out.text.size(), Span{in.from[at].begin, in.from[at + used - 1].end});
        i = at + used;
    }
    if (!changed) return std::nullopt;
    return out;
}

std::string percent_decoded(std::string_view text) {
    std::optional<Reading> read = read_by(as_written(text), kPercent, false);
    return read ? std::move(read->text) : std::string(text);
}

constexpr int kMostRounds = 8;

// `text` decoded through: JSON escapes, HTML references and percent-escapes in turn, round after
// round while that changes it, kMostRounds rounds at most. `seen` gets the reading of every step
// after the first `skip`, and may stop the reading by returning false (no text is returned then).
// `cut`: `text` is the start of a text cut short.
template <typename Seen>
std::optional<Reading> decoded_through(Reading text, const Seen& seen, int skip, bool cut) {
    for (int round = 0; round < kMostRounds; ++round) {
        bool changed = false;
        for (const Step& step : kSteps) {
            std::optional<Reading> next = read_by(text, step, cut);
            if (!next) continue;
            text = std::move(*next);
            changed = true;
            if (skip-- <= 0 && !seen(text)) return std::nullopt;
        }
        if (!changed) break;
    }
    return text;
}

// The readings of `text` that undo what a server's writers may have made of a secret, each given
// to `seen`: the text as it stands, every sequence of one or two decoding steps in any order, and
// every further step of its decoding through, which it returns. `seen` may stop the reading by
// returning false. (A form reading is a percent reading that takes "+" for a blank: the search
// takes them for one character.)
template <typename Seen>
std::optional<Reading> read_every_way(std::string_view text, bool cut, const Seen& seen) {
    Reading written = as_written(text);
    if (!seen(written)) return std::nullopt;
    for (const Step& first : kSteps) {
        const std::optional<Reading> once = read_by(written, first, cut);
        if (!once) continue;
        if (!seen(*once)) return std::nullopt;
        for (const Step& second : kSteps) {
            const std::optional<Reading> twice = read_by(*once, second, cut);
            if (twice && !seen(*twice)) return std::nullopt;
        }
    }
    // The first two steps of the decoding through are among those above.
    return decoded_through(std::move(written), seen, 2, cut);
}

// The most bytes a writer spends on one byte of text: JSON's "\u00XX", or one of HTML's long names
// of a character ("&DiacriticalGrave;" for "`"). Writers do not pad numbered references with zeros.
constexpr std::size_t longest_escape() {
    std::size_t most = 6;
    for (const NamedReference& r : kNamedReferences) {
        most = std::max(most, (r.name.size() + 2 + r.text.size() - 1) / r.text.size());
    }
    return most;
}

// How much longer than a text its reading can be: a few of HTML's names stand for more bytes than
// they take ("&nGt;", 5 bytes, for 6); every other escape is longer than what it stands for.
constexpr double longest_reading() {
    double most = 1.0;
    for (const NamedReference& r : kNamedReferences) {
        most = std::max(most, static_cast<double>(r.text.size()) / static_cast<double>(r.name.size() + 2));
    }
    return most;
}

// A secret that a server read in up to two steps and wrote back through up to two writers takes at
// most this many bytes for each of its own.
constexpr std::size_t echo_growth() {
    const double most = longest_reading() * longest_reading() * longest_escape() * longest_escape();
    const auto whole = static_cast<std::size_t>(most);
    return most > static_cast<double>(whole) ? whole + 1 : whole;
}
constexpr std::size_t kEchoGrowth = echo_growth();

// A form reader's "+" for a blank, and a form writer's blank for "+", are one character to the
// search for a secret.
char folded(char c) { return c == '+' ? ' ' : c; }

std::string folded(std::string text) {
    std::replace(text.begin(), text.end(), '+', ' ');
    return text;
}

// The bytes "/" takes at `at` of `text`, as it stands or written as one escape ("\/", "&#x2F;",
// "%2F"), or 0 where another character stands.
std::size_t slash_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    if (text[at] == '/') return 1;
    for (const Step& step : kSteps) {
        if (text[at] != step.marker) continue;
        std::string read;
        const std::size_t used = step.escape_at(text, at, read);
        return read == "/" ? used : 0;
    }
    return 0;
}

// Whether `text` holds "//" from `at` on: a reading that leaves escapes as they stand still sees the
// slashes of a URL ("http:\/\/host", as JSON writers may write it).
bool slashes_at(std::string_view text, std::size_t at) {
    const std::size_t first = slash_at(text, at);
    return first > 0 && slash_at(text, at + first) > 0;
}

// What a message shows of a text that comes from elsewhere: the start of it, decoded and masked,
// and whether that is all of it.
struct Shown {
    std::string text;
    bool whole = true;
};

// Every place in a text where one of a set of texts ends, found in one pass over the text however
// many and long the texts are (the Aho-Corasick automaton): a trie of the texts, each node with
// the node of the longest proper suffix of its path that is a path too (`fail`), and the nearest
// node along those where a text ends (`ending`).
class TextSearch {
public:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    explicit TextSearch(const std::vector<std::string_view>& texts) {
        root_children_.fill(kNone);
        nodes_.push_back({kNone, kNone, 0, kNone, kNone, 0, 0});
        for (std::uint32_t t = 0; t < texts.size(); ++t) {
            std::uint32_t node = 0;
            for (const char c : texts[t]) {
                std::uint32_t child = child_of(node, c);
                if (child == kNone) {
                    child = static_cast<std::uint32_t>(nodes_.size());
                    nodes_.push_back(
                        {kNone, nodes_[node].first_child, 0, kNone, kNone, nodes_[node].depth + 1, c});
                    nodes_[node].first_child = child;
                    if (node == 0) root_children_[static_cast<unsigned char>(c)] = child;
                }
                node = child;
            }
            nodes_[node].text = t;
        }
        // Breadth first, so that every node's fail node is done before it.
        std::vector<std::uint32_t> queue = {0};
        for (std::size_t q = 0; q < queue.size(); ++q) {
            const std::uint32_t node = queue[q];
            for (std::uint32_t child = nodes_[node].first_child; child != kNone;
                 child = nodes_[child].sibling) {
                const std::uint32_t fail = node == 0 ? 0 : next(nodes_[node].fail, nodes_[child].c);
                nodes_[child].fail = fail;
                nodes_[child].ending = nodes_[fail].text != kNone ? fail : nodes_[fail].ending;
                queue.push_back(child);
            }
        }
    }

    // The node after `node` has read `c`: the longest end of what was read that is the start of a
    // text.
    std::uint32_t next(std::uint32_t node, char c) const {
        for (;;) {
            const std::uint32_t child = child_of(node, c);
            if (child != kNone) return child;
            if (node == 0) return 0;
            node = nodes_[node].fail;
        }
    }

    // The bytes of that end of what was read.
    std::size_t depth(std::uint32_t node) const { return nodes_[node].depth; }

    // The first node, from `node` along the fail nodes, where a text ends, and the one after it.
    std::uint32_t first_ending(std::uint32_t node) const {
        return nodes_[node].text != kNone ? node : nodes_[node].ending;
    }
    std::uint32_t next_ending(std::uint32_t ending) const { return nodes_[ending].ending; }

    // The text that ends at such a node.
    std::uint32_t text_at(std::uint32_t ending) const { return nodes_[ending].text; }

private:
    struct Node {
        std::uint32_t first_child;
        std::uint32_t sibling;
        std::uint32_t fail;
        std::uint32_t ending;
        std::uint32_t text;
        std::uint32_t depth;
        char c;
    };

    std::uint32_t child_of(std::uint32_t node, char c) const {
        if (node == 0) return root_children_[static_cast<unsigned char>(c)];
        std::uint32_t child = nodes_[node].first_child;
        while (child != kNone && nodes_[child].c != c) child = nodes_[child].sibling;
        return child;
    }

    std::vector<Node> nodes_ = {};
    std::array<std::uint32_t, 256> root_children_{};
};

// The spans of a text to mask, gathered in any order in time linear in the text: for each byte,
// the furthest end of a span that begins there.
class Masks {
public:
    explicit Masks(std::size_t size) : reach_(size, 0) {}

    std::uint32_t size() const { return static_cast<std::uint32_t>(reach_.size()); }

    void add(Span span) { reach_[span.begin] = std::max(reach_[span.begin], span.end); }

    // The spans in order, those that overlap or touch made one.
    std::vector<Span> merged() const {
        std::vector<Span> out;
        for (std::uint32_t i = 0; i < reach_.size(); ++i) {
            if (reach_[i] == 0) continue;
            if (!out.empty() && i <= out.back().end) {
                out.back().end = std::max(out.back().end, reach_[i]);
            } else {
                out.push_back({i, reach_[i]});
            }
        }
        return out;
    }

private:
    std::vector<std::uint32_t> reach_;
};

// Secrets of one request (the key, the configured header values and what a server reads out of
// them, what base_url carries beyond its host and path), kept out of every text that comes from
// elsewhere (a server's answer, libcurl's error) before it goes into a message.
//
// A server may echo a secret as it read it (a query read as a form or percent-decoded, a value
// JSON- or HTML-decoded, in any order, once or twice) and as its writer writes it (JSON escapes of
// any character, HTML references, percent-escapes, a form's "+" for a blank, one writer inside
// another). No list of forms of a secret covers every order of these; the decision is made from the
// answer. The answer is read every way its writers call for (`read_every_way`), and every reading
// is searched for every secret as it was given and as decoded through: a reading that undoes the
// writer holds the server's reading of the secret, which decoded through is the secret decoded
// through; an echo of the secret as it stands is the secret itself in the reading that undoes its
// writer. Two forms of each secret are searched, whatever it holds.
//
// Every place a reading holds a secret stands for a span of the answer, and the message masks
// every byte that comes from such a span: secrets that overlap or touch show as one mask, and the
// masks (or secrets of the mask's own "*") never multiply.
//
// Only the start of an answer is read, and what is read ends a margin after what is shown. An
// echo of a secret that begins in what is shown lies whole in what is read, or runs to its cut:
// there a reading ends inside the echo, with the start of the secret, which is masked from where it
// begins. A secret longer than what is shown can only show in part, so the work does not grow with
// the secrets' length.
//
// A secret of at least kMaskAnywhereBytes bytes is masked wherever it occurs. A shorter one
// (api_key "1", a header "en") is masked only where it stands as a whole token, with no letter,
// digit, ".", "-" or "_" beside it: masked inside other words and numbers it would garble the
// message ("127.0.0.1" -> "***27.0.0.***") while telling nothing, and a text that merely contains
// those few characters does not show the secret.
//
// A user name (base_url's, or a Basic value's) is an identity rather than a key: shorter than
// kKeyLikeBytes it is masked only where it stands as a user name, before "@" or before ":" and
// then the password, the end of the text or anything that ends a token (a blank, a quote, ")", ",",
// "<", a line break, a server's own mask "***": a URL's user info, the Basic credentials decoded,
// an echo of them in a sentence, a list or a table), but "//" (a name before "://" is a URL's
// scheme: a user "http"). Masked everywhere, a user "bad" or "error" would garble the answer
// ("*** request", {"***": ...}). The password after a user name and ":" is masked whatever follows
// it: a short one is otherwise masked only as a whole token, and "alice:hunter2." would show it.
class Secrets {
public:
    void add(const std::string& secret) {
        for (const std::string& form : forms_of(secret)) {
            const bool anywhere = form.size() >= kMaskAnywhereBytes;
            keep(form, form.size(), !anywhere, !anywhere, false);
        }
    }

    // A user name with what makes it stand as one, each a form of which all but the "@" or ":" is
    // masked: "@", ":" and the password, or ":" and the end of the text or a byte that is no part of
    // a token, but not "//". One that may be a key is masked wherever it stands, and its password
    // after it as well.
    void add_user_name(const std::string& name, const std::string& password) {
        if (name.size() >= kKeyLikeBytes) add(name);
        const std::vector<std::string> passwords = forms_of(password);
        for (const std::string& form : forms_of(name)) {
            const bool anywhere = form.size() >= kMaskAnywhereBytes;
            keep(form + "@", form.size(), !anywhere, false, false);
            keep(form + ":", form.size(), !anywhere, true, true);
            for (const std::string& p : passwords) {
                keep(form + ":" + p, form.size(), !anywhere, false, false);
            }
        }
    }

    // The texts searched for, every form of every secret once.
    std::size_t size() const { return forms_.size(); }

    // The start of `text` for a message: decoded through and masked, at least `most` bytes of it
    // where there are that many (a mask may run a little beyond). Only the start of the text is
    // examined, kFirstExamined bytes and twice as many while what the masks leave is shorter than
    // `most`, up to kMostExamined, and kMargin bytes after them are read and not shown. The readings
    // of the wider starts take kMostRewidened bytes in all: a wider start that would take more is
    // left off, and the one before it shown.
    Shown shown(std::string_view text, std::size_t most) const {
        std::vector<std::string_view> texts;
        for (const Form& f : forms_) texts.push_back(f.text);
        const TextSearch search(texts);
        std::size_t left = kMostRewidened;
        Shown out;
        for (std::size_t examined = kFirstExamined;; examined *= 2) {
            const std::size_t window = std::min(text.size(), examined + kMargin);
            const bool cut = window < text.size();
            const bool wider = examined > kFirstExamined;
            Masks masks(window);
            const std::optional<Reading> through =
                read_every_way(text.substr(0, window), cut, [&](const Reading& r) {
                    if (wider && r.text.size() > left) return false;
                    if (wider) left -= r.text.size();
                    find_all(search, r, cut, masks);
                    return true;
                });
            if (!through) return out;
            out = masked(*through, masks.merged(), cut ? examined : window, most);
            out.whole = out.whole && !cut;
            if (out.text.size() > most || !cut || examined >= kMostExamined) return out;
        }
    }

private:
    static constexpr std::size_t kMaskAnywhereBytes = 8;
    // A user name at least this long may be a key given as a user name (some services take the key
    // as the user of Basic credentials), and is masked wherever it stands. A random key carries 64
    // bits at the very least, 16 characters in hex and more in any other writing, and the keys
    // services hand out are longer still (20 to 100 characters); user names and the words and
    // codes of an answer ("bad", "error", "admin", "unauthorized", "rate_limited") are shorter, so
    // that a word of the answer that is also the user name is rare from this length on.
    static constexpr std::size_t kKeyLikeBytes = 16;
    static constexpr std::size_t kFirstExamined = 4096;
    static constexpr std::size_t kMostExamined = std::size_t{1} << 20;
    // Up to 35 readings of a start of 1 MiB, and as much again for the starts before it, would cost
    // a good part of a second; the readings of the wider starts take at most this many bytes.
    static constexpr std::size_t kMostRewidened = std::size_t{8} << 20;
    // What is read after what is shown holds, however it is escaped, what decides whether a short
    // secret or a short user name that begins in what is shown is masked: the secret and the byte
    // after it, or the user name, ":" and the two bytes after it.
    static constexpr std::size_t kMargin = kEchoGrowth * (kKeyLikeBytes + 2);

    struct Form {
        std::string text;         // with "+" as a blank
        std::size_t shown;        // the one byte a place where it stands leaves shown (a user name's "@"
                                  // or ":"), or its size
        bool bounded_before;      // it stands only where no byte of a token comes before it
        bool bounded_after;       // or after it
        bool not_before_slashes;  // nor where "//" comes after it
    };

    // The secret as given and decoded through, "+" as a blank.
    static std::vector<std::string> forms_of(const std::string& secret) {
        if (secret.empty()) return {};
        std::vector<std::string> forms = {folded(secret)};
        const auto unseen = [](const Reading&) { return true; };
        std::string through = folded(decoded_through(as_written(secret), unseen, 0, false)->text);
        if (!through.empty() && through != forms.front()) forms.push_back(std::move(through));
        return forms;
    }

    // A form kept twice is masked wherever either would mask it.
    void keep(std::string text, std::size_t shown, bool bounded_before, bool bounded_after,
              bool not_before_slashes) {
        const auto kept =
            std::find_if(forms_.begin(), forms_.end(), [&](const Form& f) { return f.text == text; });
        if (kept == forms_.end()) {
            forms_.push_back({std::move(text), shown, bounded_before, bounded_after, not_before_slashes});
            return;
        }
        if (kept->shown != shown) kept->shown = kept->text.size();
        kept->bounded_before = kept->bounded_before && bounded_before;
        kept->bounded_after = kept->bounded_after && bounded_after;
        kept->not_before_slashes = kept->not_before_slashes && not_before_slashes;
    }

    // The spans every form stands for in `r` added to `masks`, in one pass over `r` (so that a text
    // of one character over and over, or forms many and long, cost no more than any other text).
    // Where `r` is the start of a text cut short (`cut`), the start of a form it ends with is masked
    // up to the cut: the form may go on beyond it.
    void find_all(const TextSearch& search, const Reading& r, bool cut, Masks& masks) const {
        const std::string_view text = r.text;
        std::uint32_t node = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            node = search.next(node, folded(text[i]));
            for (std::uint32_t at = search.first_ending(node); at != TextSearch::kNone;
                 at = search.next_ending(at)) {
                const Form& f = forms_[search.text_at(at)];
                const std::size_t pos = i + 1 - f.text.size();
                if (f.bounded_before && pos > 0 && token_char(text[pos - 1])) continue;
                if (f.bounded_after && i + 1 < text.size() && token_char(text[i + 1])) continue;
                if (f.not_before_slashes && slashes_at(text, i + 1)) continue;
                masks.add({r.from[pos].begin, r.from[pos + f.shown - 1].end});
                if (f.shown + 1 < f.text.size()) masks.add({r.from[pos + f.shown + 1].begin, r.from[i].end});
            }
        }
        if (cut && search.depth(node) > 0) {
            masks.add({r.from[text.size() - search.depth(node)].begin, masks.size()});
        }
    }

    // What `through` shows of the text's first `limit` bytes, each byte that stands for a part of a
    // mask's span masked, a run of them as one mask; it stops once it holds more than `most` bytes.
    static Shown masked(const Reading& through, const std::vector<Span>& masks, std::size_t limit,
                        std::size_t most) {
        Shown out;
        std::size_t m = 0;
        bool in_mask = false;
        for (std::size_t i = 0; i < through.text.size(); ++i) {
            const Span span = through.from[i];
            if (span.begin >= limit || out.text.size() > most) {
                out.whole = false;
                break;
            }
            while (m < masks.size() && masks[m].end <= span.begin) ++m;
            const bool mask = m < masks.size() && masks[m].begin < span.end;
            if (!mask) {
                out.text += through.text[i];
            } else if (!in_mask) {
                out.text += kMask;
            }
            in_mask = mask;
        }
        return out;
    }

    static bool token_char(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
    }

    std::vector<Form> forms_;
};

// A header name, and an authentication scheme, is an HTTP token: ASCII letters, digits and
// !#$%&'*+-.^_`|~, at least one.
bool http_token(std::string_view name) {
    static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               kMarks.find(c) != std::string_view::npos;
    });
}

// A text without the blanks and tabs at its ends, as HTTP reads a field's value.
std::string trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

// A text sent in a header is a secret as it is sent and as a server reads it, trimmed.
void add_sent(std::string_view text, Secrets& secrets) {
    secrets.add(std::string(text));
    secrets.add(trimmed(text));
}

// Whether the first word of a header's value is an authentication scheme, with credentials after
// it. In a header made for them (Authorization, Proxy-Authorization and the like: X-Authorization)
// any token is. Services also take credentials in headers of their own names (X-Auth: Bearer K,
// X-Api-Key: Key K, X-Upstream-Auth: Basic ...), where a scheme stands only as one of those in use:
// HTTP's registered ones and the common others. Any other word there is a word of the value
// ("X-Client: app 1").
bool credentials_scheme(std::string_view header, std::string_view word) {
    // HTTP's registered schemes, then the common others.
    static constexpr std::string_view kSchemes[] = {
        "basic",         "bearer", "concealed", "digest",          "dpop",         "gnap",
        "hoba",          "mutual", "negotiate", "oauth",           "privatetoken", "scram-sha-1",
        "scram-sha-256", "vapid",  "ntlm",      "token",           "key",          "apikey",
        "api-key",       "jwt",    "hawk",      "aws4-hmac-sha256"};
    if (!http_token(word)) return false;
    if (unicode::lower(header).ends_with("authorization")) return true;
    return std::find(std::begin(kSchemes), std::end(kSchemes), unicode::lower(word)) != std::end(kSchemes);
}

// Whether credentials are a token68 (a bearer token, Basic's base64): letters, digits and -._~+/,
// then "=" signs.
bool token68(std::string_view text) {
    const std::size_t last = text.find_last_not_of('=');
    if (last == std::string_view::npos) return false;
    return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(last) + 1, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::string_view("-._~+/").find(c) != std::string_view::npos;
    });
}

// Auth-params whose values are public rather than credentials: what the server's challenge gave
// (realm, qop, algorithm, charset), what the request shows anyway (uri, username, SignedHeaders)
// and counters, times and versions (nc, oauth_timestamp, oauth_version, oauth_signature_method).
// Secrets of their own, "auth" or "/v1/embeddings" would be masked wherever an answer has them.
bool public_auth_param(std::string_view name) {
    static constexpr std::string_view kPublic[] = {
        "realm",          "qop",      "algorithm",     "uri",           "nc",
        "charset",        "username", "signedheaders", "oauth_version", "oauth_signature_method",
        "oauth_timestamp"};
    return std::find(std::begin(kPublic), std::end(kPublic), unicode::lower(name)) != std::end(kPublic);
}

// The values of a list of auth-params (`name=value, name="value"`) but the public ones, as a server
// reads them: a quoted string without its quotes, each backslash pair read as the character after
// the backslash, or else the text up to the next comma without the blanks at its ends (some schemes
// write values that are no tokens: AWS's Credential=KEY/date/region/service/aws4_request).
std::vector<std::string> secret_auth_param_values(std::string_view list) {
    std::vector<std::string> values;
    for (std::size_t i = 0; i < list.size();) {
        const std::size_t equals = list.find_first_of("=,", i);
        if (equals == std::string_view::npos) break;
        const bool secret = !public_auth_param(trimmed(list.substr(i, equals - i)));
        i = std::min(list.find_first_not_of(" \t", equals + 1), list.size());
        if (list[equals] == ',') continue;  // an element without a value
        std::string value;
        if (i < list.size() && list[i] == '"') {
            for (++i; i < list.size() && list[i] != '"'; ++i) {
                if (list[i] == '\\' && i + 1 < list.size()) ++i;
                value += list[i];
            }
            i = std::min(list.find(',', i), list.size());
        } else {
            const std::size_t comma = std::min(list.find(',', i), list.size());
            value = trimmed(list.substr(i, comma - i));
            i = comma;
        }
        if (secret && !value.empty()) values.push_back(std::move(value));
        if (i < list.size()) ++i;  // the comma
    }
    return values;
}

// A cookie's value is a secret of its own from this length on. A session's is a long random text; a
// shorter one is a setting ("v=1", "consent=true"), whose words would be masked wherever an answer
// has them.
constexpr std::size_t kShortestSecretCookie = 8;

// The values of a Cookie header's cookies ("a=b; c=d"), each without the quotes it may stand in; a
// cookie without "=" is all value.
std::vector<std::string> cookie_values(std::string_view field) {
    std::vector<std::string> values;
    for (std::size_t start = 0; start <= field.size();) {
        const std::size_t end = std::min(field.find(';', start), field.size());
        const std::string cookie = trimmed(field.substr(start, end - start));
        const std::size_t equals = cookie.find('=');
        std::string value = equals == std::string::npos ? cookie : trimmed(cookie.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (!value.empty()) values.push_back(std::move(value));
        start = end + 1;
    }
    return values;
}

// A configured header value, and what a server reads out of it. Of credentials (a value that starts
// with an authentication scheme, in a header of any name): those after the scheme ("Bearer K",
// "Token K": a token, blanks, the rest), and each auth-param's value (`Token token="K"`,
// `Signature=S`) but a public one's; of a Basic value the decoded "user:password", its password, and
// its user name as a user name. Of a Cookie header: each cookie's value but a short one. The words
// of any other value are no secrets of their own: "X-Client: app 1" makes "app 1" a secret, not "1".
void add_header_secrets(std::string_view name, std::string_view value, Secrets& secrets) {
    add_sent(value, secrets);
    const std::string field = trimmed(value);
    if (unicode::lower(name) == "cookie") {
        for (const std::string& cookie : cookie_values(field)) {
            if (cookie.size() >= kShortestSecretCookie) secrets.add(cookie);
        }
        return;
    }
    const std::size_t blank = field.find_first_of(" \t");
    if (blank == std::string::npos || !credentials_scheme(name, field.substr(0, blank))) return;
    const std::string credentials = trimmed(field.substr(blank));
    secrets.add(credentials);
    if (!token68(credentials)) {
        for (const std::string& param : secret_auth_param_values(credentials)) secrets.add(param);
        return;
    }
    if (unicode::lower(field.substr(0, blank)) != "basic") return;
    const std::optional<std::string> plain = base64::decode(credentials);
    if (!plain) return;
    secrets.add(*plain);
    const std::size_t colon = plain->find(':');
    if (colon == std::string::npos) return;
    secrets.add(plain->substr(colon + 1));
    secrets.add_user_name(plain->substr(0, colon), plain->substr(colon + 1));
}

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

// The parts of a URL that must not show: its password, its user name as a user name, the Basic
// credentials libcurl makes of them, and the values of its query as the server gets them, escapes
// and all. The URL a message shows leaves the user name out.
void add_url_secrets(CURLU* url, Secrets& secrets) {
    const auto user = url_part(url, CURLUPART_USER);
    const auto password = url_part(url, CURLUPART_PASSWORD);
    const std::string name = percent_decoded(user.value_or(""));
    const std::string pass = percent_decoded(password.value_or(""));
    if (password) secrets.add(pass);
    if (user) secrets.add_user_name(name, pass);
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
    Shown shown = secrets.shown(body, kShownBodyBytes);
    std::string& text = shown.text;
    const bool cut = text.size() > kShownBodyBytes || !shown.whole;
    if (text.size() > kShownBodyBytes) {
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
        add_sent(key->as_text(), secrets);
        lines.push_back("Authorization: Bearer " + key->as_text());
    }
    if (const Value* headers = options.find("headers"); headers != nullptr && !headers->is_null()) {
        if (!headers->is_map()) fail(p, "headers must be a map of header names to texts");
        for (const auto& [name, value] : headers->as_map()) {
            // A value of null would go out as its display text, "None".
            if (!http_token(name) || value.is_container() || value.is_null())
                fail(p, "header " + visible(name) + " is malformed");
            if (frames_the_request(name))
                fail(p, "header " + name + " frames the request and is set by the client");
            const std::string text = value.str();
            refuse_controls(text, "header " + name);
            add_header_secrets(name, text, secrets);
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
        fail(p, "request to " + target.shown +
                    " failed: " + one_line(secrets.shown(reason, std::string::npos).text));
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
