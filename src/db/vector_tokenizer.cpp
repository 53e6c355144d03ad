/*
 * Builds a BERT-style WordPiece tokenizer from a model folder and turns text into token ids. load
 * reads either tokenizer.json (model, normalizer, post-processor, truncation and padding) or
 * vocab.txt with an optional tokenizer_config.json, filling a vocabulary map and a
 * WordPieceSettings. The constructor then requires the unknown token and measures the longest
 * entry. tokenize normalises code points as the settings say, splits them into words and cuts each
 * word by greedy longest match. encode puts the piece ids between the before and after ids. In the
 * tokenizer.json path, JSON errors and refused numbers are rethrown as std::runtime_error naming
 * the file.
 */
#include "db/vector_tokenizer.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "core/unicode.hpp"

namespace veltrosan::db {
namespace {

using nlohmann::json;

utf8proc_category_t category(char32_t cp) { return utf8proc_category(static_cast<utf8proc_int32_t>(cp)); }

// Every "other" category counts as control, except the three white-space controls.
bool is_control(char32_t cp) {
    // These three are left for the white-space check in tokenize instead of being dropped as
    // controls.
    if (cp == U'\t' || cp == U'\n' || cp == U'\r') return false;
    switch (category(cp)) {
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CN:
            return true;
        default:
            return false;
    }
}

// ASCII symbols count as punctuation too, so "$" and "^" stand alone like ",".
bool is_punctuation(char32_t cp) {
    // The four ranges are the printable ASCII characters that are neither letters, digits nor
    // space, from "!" up to "~".
    if ((cp >= 33 && cp <= 47) || (cp >= 58 && cp <= 64) || (cp >= 91 && cp <= 96) ||
        (cp >= 123 && cp <= 126)) {
        return true;
    }
    const auto c = category(cp);
    // The check relies on utf8proc numbering the seven punctuation categories (connector, dash,
    // open, close, initial, final, other) consecutively from Pc to Po.
    return c >= UTF8PROC_CATEGORY_PC && c <= UTF8PROC_CATEGORY_PO;
}

// CJK Unified Ideographs and their extension and compatibility blocks.
bool is_cjk(char32_t cp) {
    return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
           (cp >= 0x20000 && cp <= 0x2A6DF) || (cp >= 0x2A700 && cp <= 0x2B73F) ||
           (cp >= 0x2B740 && cp <= 0x2B81F) || (cp >= 0x2B820 && cp <= 0x2CEAF) ||
           (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x2F800 && cp <= 0x2FA1F);
}

// Canonical decomposition without the non-spacing marks: "é" gives "e".
void append_without_accents(std::u32string& out, char32_t cp) {
    // When the decomposition fails or needs more than 16 code points, utf8proc returns an error or
    // the needed count, and the character is kept unchanged.
    std::array<utf8proc_int32_t, 16> parts{};
    const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), parts.data(),
                                                       parts.size(), UTF8PROC_DECOMPOSE, nullptr);
    if (n < 0 || static_cast<std::size_t>(n) > parts.size()) {
        out.push_back(cp);
        return;
    }
    for (utf8proc_ssize_t i = 0; i < n; ++i) {
        const auto part = static_cast<char32_t>(parts[static_cast<std::size_t>(i)]);
        // The combining acute of a decomposed "é" has category Mn and is dropped; spacing marks
        // and other parts stay.
        if (category(part) != UTF8PROC_CATEGORY_MN) out.push_back(part);
    }
}

json read_json(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    try {
        // Any parse error is rethrown with the path, and the caller gets a std::runtime_error.
        return json::parse(in);
    } catch (const json::exception& e) {
        throw std::runtime_error(path.string() + " is no valid JSON: " + e.what());
    }
}

// Settings that a hand-edited or hostile file gets wrong are refused, never cast: a negative word
// limit would lift the limit, a negative id picks an embedding row from the end, and a float beyond
// the integer range has no integer at all.
[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument(what); }

// Only unsigned JSON integers no greater than max pass; floats, negatives, strings and null are
// refused. The message leaves out the range when max is the full 64-bit range, and otherwise reads
// like "from 0 to N, not -3".
std::uint64_t whole_number(const json& v, const std::string& what, std::uint64_t max) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) {
        const bool unbounded = max == std::numeric_limits<std::uint64_t>::max();
        const std::string range = unbounded ? "" : " to " + std::to_string(max);
        refuse(what + " must be a whole number from 0" + range + ", not " +
               (v.is_number() ? v.dump() : std::string(v.type_name())));
    }
    return v.get<std::uint64_t>();
}

// The upper bound is the largest int64, so the cast never changes the value.
std::int64_t token_id(const json& v, const std::string& what) {
    return static_cast<std::int64_t>(
        whole_number(v, "the id of " + what, std::numeric_limits<std::int64_t>::max()));
}

std::size_t count_setting(const json& v, const std::string& what) {
    return static_cast<std::size_t>(whole_number(v, what, std::numeric_limits<std::size_t>::max()));
}

// A token setting: plain text, or an added-token object with its "content".
std::optional<std::string> token_text(const json& config, const char* key) {
    const auto it = config.find(key);
    if (it == config.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_object() && it->contains("content") && it->at("content").is_string()) {
        return it->at("content").get<std::string>();
    }
    return std::nullopt;
}

bool flag(const json& config, const char* key, bool fallback) {
    const auto it = config.find(key);
    // A value that is not a boolean, null included, gives the fallback.
    return it != config.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

void apply_bert_normalizer(const json& n, WordPieceSettings& s) {
    // Each missing flag is on, so a bare {"type": "BertNormalizer"} turns on all four.
    s.clean_text = flag(n, "clean_text", true);
    s.chinese_chars = flag(n, "handle_chinese_chars", true);
    s.lowercase = flag(n, "lowercase", true);
    s.strip_accents = flag(n, "strip_accents", s.lowercase);  // null follows lower-casing
}

// Real tokenizers nest a sequence of normalizers once or twice; the walk below takes a stack frame per
// level, so a file nesting them by the hundred thousand would overflow the stack.
constexpr int kMaxNormalizerDepth = 32;

// The top normalizer has depth 0, so Sequences may nest 32 levels below it and a normalizer at
// depth 33 is refused.
void apply_normalizer(const json& n, WordPieceSettings& s, int depth = 0) {
    if (depth > kMaxNormalizerDepth) {
        refuse("normalizers nested more than " + std::to_string(kMaxNormalizerDepth) + " deep");
    }
    // A normalizer without a type gives the empty string and ends as unsupported.
    const std::string type = n.value("type", "");
    if (type == "BertNormalizer") {
        apply_bert_normalizer(n, s);
    } else if (type == "Lowercase") {
        // These switch a flag on and never off; a later BertNormalizer in a Sequence overwrites
        // all four flags again.
        s.lowercase = true;
    } else if (type == "StripAccents") {
        s.strip_accents = true;
    } else if (type == "NFD") {
        // Decomposition alone changes no word piece a BERT vocabulary holds.
    } else if (type == "Sequence") {
        // Walked in place: a copy of the nested parts would be one more recursion over them.
        if (const auto parts = n.find("normalizers"); parts != n.end()) {
            for (const json& part : *parts) apply_normalizer(part, s, depth + 1);
        }
    } else {
        throw std::runtime_error("tokenizer normalizer " + type + " is not supported");
    }
}

// The special token ids around a single text, from a BERT or template post-processor.
void apply_post_processor(const json& p, WordPieceSettings& s) {
    const std::string type = p.value("type", "");
    if (type == "BertProcessing") {
        // cls and sep are [token, id] pairs, and the second element is the id.
        s.before = {token_id(p.at("cls").at(1), "the post-processor's cls token")};
        s.after = {token_id(p.at("sep").at(1), "the post-processor's sep token")};
    } else if (type == "TemplateProcessing") {
        const json& specials = p.at("special_tokens");
        bool seen_text = false;
        // Special tokens before the text piece go into before and those after it into after. The
        // template [CLS] $A [SEP] gives before {cls id} and after {sep id}, and one special token
        // may add several ids.
        for (const json& piece : p.at("single")) {
            if (piece.contains("Sequence")) {
                seen_text = true;
                continue;
            }
            const std::string name = piece.at("SpecialToken").at("id").get<std::string>();
            const std::string what = "the special token " + json(name).dump();
            for (const json& id : specials.at(name).at("ids")) {
                (seen_text ? s.after : s.before).push_back(token_id(id, what));
            }
        }
    } else {
        throw std::runtime_error("tokenizer post-processor " + type + " is not supported");
    }
}

WordPiece from_tokenizer_json(const std::filesystem::path& path) {
    const json doc = read_json(path);
    try {
        const json& model = doc.at("model");
        // A model without a type is taken as WordPiece.
        if (model.value("type", "WordPiece") != "WordPiece") {
            throw std::runtime_error("only WordPiece tokenizers are supported");
        }
        std::unordered_map<std::string, std::int64_t> vocab;
        for (const auto& [token, id] : model.at("vocab").items()) {
            // The token's JSON-quoted text names it in the error when its id is refused.
            vocab.emplace(token, token_id(id, json(token).dump()));
        }
        WordPieceSettings s;
        s.unk_token = model.value("unk_token", s.unk_token);
        s.continuing_prefix = model.value("continuing_subword_prefix", s.continuing_prefix);
        if (const auto m = model.find("max_input_chars_per_word"); m != model.end()) {
            s.max_word_chars = count_setting(*m, "max_input_chars_per_word");
        }
        // All four flags start off here, unlike the vocab.txt path, so a tokenizer.json with no
        // normalizer neither cleans, splits CJK, strips accents nor lower-cases.
        s.clean_text = s.chinese_chars = s.strip_accents = s.lowercase = false;
        if (const auto n = doc.find("normalizer"); n != doc.end() && !n->is_null()) apply_normalizer(*n, s);
        if (const auto p = doc.find("post_processor"); p != doc.end() && !p->is_null())
            apply_post_processor(*p, s);
        // A null truncation is skipped, but an object must hold a valid max_length.
        if (const auto t = doc.find("truncation"); t != doc.end() && t->is_object()) {
            s.max_length = count_setting(t->at("max_length"), "truncation.max_length");
        }
        // The padding id comes from the padding object, else from the [PAD] entry, else stays at
        // the default 0.
        if (const auto pad = doc.find("padding");
            pad != doc.end() && pad->is_object() && pad->contains("pad_id")) {
            s.pad_id = token_id(pad->at("pad_id"), "the padding token");
        } else if (const auto it = vocab.find("[PAD]"); it != vocab.end()) {
            s.pad_id = it->second;
        }
        return WordPiece(std::move(vocab), std::move(s));
    } catch (const json::exception& e) {
        throw std::runtime_error(path.string() + " is no WordPiece tokenizer: " + e.what());
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error(path.string() + " is no WordPiece tokenizer: " + e.what());
    }
}

WordPiece from_vocab_txt(const std::filesystem::path& folder) {
    std::ifstream in(folder / "vocab.txt", std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + (folder / "vocab.txt").string());
    std::unordered_map<std::string, std::int64_t> vocab;
    std::string line;
    // The zero-based line number is the id. emplace keeps the first id of a repeated line, and an
    // empty line becomes an entry for the empty string.
    for (std::int64_t id = 0; std::getline(in, line); ++id) {
        // A CR is removed so that files with Windows line endings give the same tokens.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        vocab.emplace(line, id);
    }
    const json config = std::filesystem::exists(folder / "tokenizer_config.json")
                            ? read_json(folder / "tokenizer_config.json")
                            : json::object();
    WordPieceSettings s;
    s.lowercase = flag(config, "do_lower_case", true);
    s.strip_accents = flag(config, "strip_accents", s.lowercase);
    s.chinese_chars = flag(config, "tokenize_chinese_chars", true);
    s.unk_token = token_text(config, "unk_token").value_or("[UNK]");
    for (auto [key, fallback, ids] :
         {std::tuple{"cls_token", "[CLS]", &s.before}, std::tuple{"sep_token", "[SEP]", &s.after}}) {
        const std::string token = token_text(config, key).value_or(fallback);
        const auto it = vocab.find(token);
        if (it == vocab.end()) throw std::runtime_error("vocab.txt lacks the special token " + token);
        ids->push_back(it->second);
    }
    if (const auto it = vocab.find(token_text(config, "pad_token").value_or("[PAD]")); it != vocab.end()) {
        s.pad_id = it->second;
    }
    // An unset limit is written as a huge number.
    if (const auto it = config.find("model_max_length");
        it != config.end() && it->is_number() && *it > 0 && *it < 1e6) {
        s.max_length = it->get<std::size_t>();
    }
    return WordPiece(std::move(vocab), std::move(s));
}

}  // namespace

WordPiece::WordPiece(std::unordered_map<std::string, std::int64_t> vocab, WordPieceSettings settings)
    : vocab_(std::move(vocab)), settings_(std::move(settings)) {
    const auto it = vocab_.find(settings_.unk_token);
    // An unknown token outside the vocabulary would leave tokenize's fallback piece without an id,
    // so it is refused here.
    if (it == vocab_.end())
        throw std::runtime_error("the vocabulary lacks the unknown token " + settings_.unk_token);
    unk_id_ = it->second;
    for (const auto& entry : vocab_) {
        std::size_t chars = 0;  // lead bytes of UTF-8
        // Counting the bytes that are not UTF-8 continuation bytes counts code points: "##é" has
        // four bytes and three characters.
        for (const char c : entry.first) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        longest_entry_ = std::max(longest_entry_, chars);
    }
}

WordPiece WordPiece::load(const std::filesystem::path& folder) {
    // tokenizer.json takes precedence, and vocab.txt is read only when it is absent.
    if (std::filesystem::exists(folder / "tokenizer.json"))
        return from_tokenizer_json(folder / "tokenizer.json");
    if (std::filesystem::exists(folder / "vocab.txt")) return from_vocab_txt(folder);
    throw std::runtime_error("no tokenizer.json or vocab.txt in " + folder.string());
}

std::vector<std::string> WordPiece::tokenize(std::string_view text) const {
    const WordPieceSettings& s = settings_;
    std::u32string normal;
    for (const char32_t cp : unicode::decode(text)) {
        if (s.clean_text) {
            // With clean_text on, NUL, U+FFFD and control characters are dropped, and every
            // white-space character becomes a plain space.
            if (cp == 0 || cp == 0xFFFD || is_control(cp)) continue;
            if (unicode::is_space(cp)) {
                normal.push_back(U' ');
                continue;
            }
        }
        if (s.chinese_chars && is_cjk(cp)) {
            // The spaces make each ideograph a word of its own. Accents are not stripped from it.
            normal.append({U' ', cp, U' '});
        } else if (s.strip_accents) {
            append_without_accents(normal, cp);
        } else {
            normal.push_back(cp);
        }
    }
    // Lower-casing comes after accent stripping and works on each code point.
    if (s.lowercase) {
        for (char32_t& cp : normal)
            cp = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
    }

    // Words: runs between white space, every punctuation character a word of its own.
    std::vector<std::u32string> words(1);
    // A punctuation character closes the current word, forms one of its own and opens a new one.
    // "a,b" gives "a", ",", "b"; the empty words this leaves are skipped below.
    for (const char32_t cp : normal) {
        if (unicode::is_space(cp) || is_punctuation(cp)) {
            if (!words.back().empty()) words.emplace_back();
            if (is_punctuation(cp)) {
                words.back().push_back(cp);
                words.emplace_back();
            }
        } else {
            words.back().push_back(cp);
        }
    }

    std::vector<std::string> pieces;
    for (const std::u32string& word : words) {
        if (word.empty()) continue;
        // The length is counted in code points, and a longer word becomes a single unknown token.
        if (word.size() > s.max_word_chars) {
            pieces.push_back(s.unk_token);
            continue;
        }
        // Greedy longest match from the left; a word with a part no entry covers is unknown whole.
        // No candidate longer than the longest entry can match, so a long word costs time in
        // proportion to its length, not to its square or cube.
        const std::string bytes = unicode::encode(word);
        std::vector<std::size_t> offsets;  // byte offset of each character, and of the end
        offsets.reserve(word.size() + 1);
        for (std::size_t b = 0; b < bytes.size(); ++b) {
            if ((static_cast<unsigned char>(bytes[b]) & 0xC0) != 0x80) offsets.push_back(b);
        }
        // The extra end offset lets offsets[end] give the byte end of the word when end equals
        // word.size().
        offsets.push_back(bytes.size());
        std::vector<std::string> parts;
        std::string candidate;
        std::size_t start = 0;
        while (start < word.size()) {
            // Only pieces after the first carry the continuing prefix.
            const std::string_view prefix = start > 0 ? std::string_view(s.continuing_prefix) : "";
            std::size_t end = std::min(word.size(), start + longest_entry_);
            // The longest candidate once; each shorter one is a cut of it.
            candidate.assign(prefix);
            candidate.append(bytes, offsets[start], offsets[end] - offsets[start]);
            for (; end > start; --end) {
                // Shortening the buffer by whole characters tries each shorter candidate without
                // building a new string. With the entries "un", "##aff" and "##able", "unaffable"
                // gives "un", then "##aff", then "##able".
                candidate.resize(prefix.size() + offsets[end] - offsets[start]);
                if (vocab_.contains(candidate)) break;
            }
            if (end == start) {
                // The pieces already found are dropped, and the whole word becomes one unknown
                // token.
                parts.assign({s.unk_token});
                break;
            }
            parts.push_back(candidate);
            start = end;
        }
        pieces.insert(pieces.end(), parts.begin(), parts.end());
    }
    return pieces;
}

std::vector<std::int64_t> WordPiece::encode(std::string_view text, std::size_t max_length) const {
    const std::size_t specials = settings_.before.size() + settings_.after.size();
    // The room is what is left after the special tokens, or 0. max_length 8 with [CLS] and [SEP]
    // allows 6 pieces; max_length 1 allows none but still gives 2 ids.
    const std::size_t room = max_length > specials ? max_length - specials : 0;
    std::vector<std::int64_t> ids(settings_.before);
    // The whole text is tokenized before the pieces are cut to fit.
    const std::vector<std::string> pieces = tokenize(text);
    for (std::size_t i = 0; i < pieces.size() && i < room; ++i) ids.push_back(id_of(pieces[i]));
    ids.insert(ids.end(), settings_.after.begin(), settings_.after.end());
    return ids;
}

std::int64_t WordPiece::id_of(const std::string& piece) const {
    const auto it = vocab_.find(piece);
    // A piece outside the vocabulary gets the unknown token's id.
    return it != vocab_.end() ? it->second : unk_id_;
}

}  // namespace veltrosan::db
