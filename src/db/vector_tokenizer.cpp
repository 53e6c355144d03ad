#include "db/vector_tokenizer.hpp"

#include <utf8proc.h>

#include <array>
#include <fstream>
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
    if ((cp >= 33 && cp <= 47) || (cp >= 58 && cp <= 64) || (cp >= 91 && cp <= 96) ||
        (cp >= 123 && cp <= 126)) {
        return true;
    }
    const auto c = category(cp);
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
    std::array<utf8proc_int32_t, 16> parts{};
    const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), parts.data(),
                                                       parts.size(), UTF8PROC_DECOMPOSE, nullptr);
    if (n < 0 || static_cast<std::size_t>(n) > parts.size()) {
        out.push_back(cp);
        return;
    }
    for (utf8proc_ssize_t i = 0; i < n; ++i) {
        const auto part = static_cast<char32_t>(parts[static_cast<std::size_t>(i)]);
        if (category(part) != UTF8PROC_CATEGORY_MN) out.push_back(part);
    }
}

json read_json(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    try {
        return json::parse(in);
    } catch (const json::exception& e) {
        throw std::runtime_error(path.string() + " is no valid JSON: " + e.what());
    }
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
    return it != config.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

void apply_bert_normalizer(const json& n, WordPieceSettings& s) {
    s.clean_text = flag(n, "clean_text", true);
    s.chinese_chars = flag(n, "handle_chinese_chars", true);
    s.lowercase = flag(n, "lowercase", true);
    s.strip_accents = flag(n, "strip_accents", s.lowercase);  // null follows lower-casing
}

void apply_normalizer(const json& n, WordPieceSettings& s) {
    const std::string type = n.value("type", "");
    if (type == "BertNormalizer") {
        apply_bert_normalizer(n, s);
    } else if (type == "Lowercase") {
        s.lowercase = true;
    } else if (type == "StripAccents") {
        s.strip_accents = true;
    } else if (type == "NFD") {
        // Decomposition alone changes no word piece a BERT vocabulary holds.
    } else if (type == "Sequence") {
        for (const json& part : n.value("normalizers", json::array())) apply_normalizer(part, s);
    } else {
        throw std::runtime_error("tokenizer normalizer " + type + " is not supported");
    }
}

// The special token ids around a single text, from a BERT or template post-processor.
void apply_post_processor(const json& p, WordPieceSettings& s) {
    const std::string type = p.value("type", "");
    if (type == "BertProcessing") {
        s.before = {p.at("cls").at(1).get<std::int64_t>()};
        s.after = {p.at("sep").at(1).get<std::int64_t>()};
    } else if (type == "TemplateProcessing") {
        const json& specials = p.at("special_tokens");
        bool seen_text = false;
        for (const json& piece : p.at("single")) {
            if (piece.contains("Sequence")) {
                seen_text = true;
                continue;
            }
            const std::string name = piece.at("SpecialToken").at("id").get<std::string>();
            for (const json& id : specials.at(name).at("ids"))
                (seen_text ? s.after : s.before).push_back(id.get<std::int64_t>());
        }
    } else {
        throw std::runtime_error("tokenizer post-processor " + type + " is not supported");
    }
}

WordPiece from_tokenizer_json(const std::filesystem::path& path) {
    const json doc = read_json(path);
    try {
        const json& model = doc.at("model");
        if (model.value("type", "WordPiece") != "WordPiece") {
            throw std::runtime_error("only WordPiece tokenizers are supported");
        }
        std::unordered_map<std::string, std::int64_t> vocab;
        for (const auto& [token, id] : model.at("vocab").items())
            vocab.emplace(token, id.get<std::int64_t>());
        WordPieceSettings s;
        s.unk_token = model.value("unk_token", s.unk_token);
        s.continuing_prefix = model.value("continuing_subword_prefix", s.continuing_prefix);
        s.max_word_chars = model.value("max_input_chars_per_word", s.max_word_chars);
        s.clean_text = s.chinese_chars = s.strip_accents = s.lowercase = false;
        if (const auto n = doc.find("normalizer"); n != doc.end() && !n->is_null()) apply_normalizer(*n, s);
        if (const auto p = doc.find("post_processor"); p != doc.end() && !p->is_null())
            apply_post_processor(*p, s);
        if (const auto t = doc.find("truncation"); t != doc.end() && t->is_object()) {
            s.max_length = t->at("max_length").get<std::size_t>();
        }
        if (const auto pad = doc.find("padding");
            pad != doc.end() && pad->is_object() && pad->contains("pad_id")) {
            s.pad_id = pad->at("pad_id").get<std::int64_t>();
        } else if (const auto it = vocab.find("[PAD]"); it != vocab.end()) {
            s.pad_id = it->second;
        }
        return WordPiece(std::move(vocab), std::move(s));
    } catch (const json::exception& e) {
        throw std::runtime_error(path.string() + " is no WordPiece tokenizer: " + e.what());
    }
}

WordPiece from_vocab_txt(const std::filesystem::path& folder) {
    std::ifstream in(folder / "vocab.txt", std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + (folder / "vocab.txt").string());
    std::unordered_map<std::string, std::int64_t> vocab;
    std::string line;
    for (std::int64_t id = 0; std::getline(in, line); ++id) {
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
    if (it == vocab_.end())
        throw std::runtime_error("the vocabulary lacks the unknown token " + settings_.unk_token);
    unk_id_ = it->second;
}

WordPiece WordPiece::load(const std::filesystem::path& folder) {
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
            if (cp == 0 || cp == 0xFFFD || is_control(cp)) continue;
            if (unicode::is_space(cp)) {
                normal.push_back(U' ');
                continue;
            }
        }
        if (s.chinese_chars && is_cjk(cp)) {
            normal.append({U' ', cp, U' '});
        } else if (s.strip_accents) {
            append_without_accents(normal, cp);
        } else {
            normal.push_back(cp);
        }
    }
    if (s.lowercase) {
        for (char32_t& cp : normal)
            cp = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
    }

    // Words: runs between white space, every punctuation character a word of its own.
    std::vector<std::u32string> words(1);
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
        if (word.size() > s.max_word_chars) {
            pieces.push_back(s.unk_token);
            continue;
        }
        // Greedy longest match from the left; a word with a part no entry covers is unknown whole.
        std::vector<std::string> parts;
        std::size_t start = 0;
        while (start < word.size()) {
            std::size_t end = word.size();
            std::string found;
            for (; end > start; --end) {
                std::string candidate = (start > 0 ? s.continuing_prefix : std::string()) +
                                        unicode::encode(std::u32string_view(word).substr(start, end - start));
                if (vocab_.contains(candidate)) {
                    found = std::move(candidate);
                    break;
                }
            }
            if (end == start) {
                parts.assign({s.unk_token});
                break;
            }
            parts.push_back(std::move(found));
            start = end;
        }
        pieces.insert(pieces.end(), parts.begin(), parts.end());
    }
    return pieces;
}

std::vector<std::int64_t> WordPiece::encode(std::string_view text, std::size_t max_length) const {
    const std::size_t specials = settings_.before.size() + settings_.after.size();
    const std::size_t room = max_length > specials ? max_length - specials : 0;
    std::vector<std::int64_t> ids(settings_.before);
    const std::vector<std::string> pieces = tokenize(text);
    for (std::size_t i = 0; i < pieces.size() && i < room; ++i) ids.push_back(id_of(pieces[i]));
    ids.insert(ids.end(), settings_.after.begin(), settings_.after.end());
    return ids;
}

std::int64_t WordPiece::id_of(const std::string& piece) const {
    const auto it = vocab_.find(piece);
    return it != vocab_.end() ? it->second : unk_id_;
}

}  // namespace veltrosan::db
