#include "speech/whisper_tokenizer.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>

#include "core/base64.hpp"
#include "core/unicode.hpp"

namespace veltrosan::speech {
namespace {

// The GPT-2 word splitter, compiled once.
class WordSplitter {
public:
    WordSplitter() {
        static const char* pattern =
            R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                              PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
        if (code_ == nullptr) throw std::logic_error("word splitter pattern does not compile");
    }
    ~WordSplitter() { pcre2_code_free(code_); }
    WordSplitter(const WordSplitter&) = delete;
    WordSplitter& operator=(const WordSplitter&) = delete;

    std::vector<std::string_view> split(std::string_view text) const {
        std::vector<std::string_view> words;
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
            pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
        PCRE2_SIZE start = 0;
        while (start < text.size()) {
            const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0,
                                       match.get(), nullptr);
            if (rc < 0) break;
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.get());
            if (ov[1] == ov[0]) {  // the pattern never matches empty, but guard the loop anyway
                ++start;
                continue;
            }
            words.push_back(text.substr(ov[0], ov[1] - ov[0]));
            start = ov[1];
        }
        return words;
    }

private:
    pcre2_code* code_ = nullptr;
};

}  // namespace

WhisperTokenizer WhisperTokenizer::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the tokens file " + path);
    std::vector<std::pair<std::string, std::int64_t>> tokens;
    std::string line;
    std::size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const std::size_t blank = line.rfind(' ');
        const std::string_view b64 = blank == std::string::npos ? std::string_view() : std::string_view(line).substr(0, blank);
        const std::string id_text = blank == std::string::npos ? line : line.substr(blank + 1);
        std::int64_t id = -1;
        try {
            std::size_t used = 0;
            id = std::stoll(id_text, &used);
            if (used != id_text.size()) id = -1;
        } catch (const std::exception&) {
            id = -1;
        }
        std::optional<std::string> bytes = base64::decode(b64);
        if (id < 0 || id > std::numeric_limits<std::int32_t>::max() || !bytes) {
            throw std::runtime_error("malformed line " + std::to_string(number) + " in the tokens file " + path);
        }
        tokens.emplace_back(std::move(*bytes), id);
    }
    if (tokens.empty()) throw std::runtime_error("the tokens file " + path + " holds no tokens");
    return WhisperTokenizer(std::move(tokens));
}

WhisperTokenizer::WhisperTokenizer(std::vector<std::pair<std::string, std::int64_t>> tokens) {
    std::int64_t top = -1;
    for (const auto& t : tokens) top = std::max(top, t.second);
    bytes_of_.resize(static_cast<std::size_t>(top + 1));
    present_.assign(static_cast<std::size_t>(top + 1), false);
    for (auto& [bytes, id] : tokens) {
        present_[static_cast<std::size_t>(id)] = true;
        if (!bytes.empty()) ranks_.emplace(bytes, id);
        bytes_of_[static_cast<std::size_t>(id)] = std::move(bytes);
    }
}

bool WhisperTokenizer::is_text_token(std::int64_t id) const {
    return id >= 0 && id < static_cast<std::int64_t>(present_.size()) && present_[static_cast<std::size_t>(id)];
}

std::string WhisperTokenizer::decode(std::span<const std::int64_t> ids) const {
    std::string bytes;
    for (std::int64_t id : ids) {
        if (is_text_token(id)) bytes += bytes_of_[static_cast<std::size_t>(id)];
    }
    return unicode::replace_invalid_utf8(bytes);
}

std::vector<std::int64_t> WhisperTokenizer::encode(std::string_view text) const {
    static const WordSplitter splitter;
    std::vector<std::int64_t> out;
    for (std::string_view word : splitter.split(text)) encode_word(word, out);
    return out;
}

void WhisperTokenizer::encode_word(std::string_view word, std::vector<std::int64_t>& out) const {
    if (auto it = ranks_.find(std::string(word)); it != ranks_.end()) {
        out.push_back(it->second);
        return;
    }
    // Boundaries between the current parts; merge the neighbouring pair of lowest rank until no
    // pair forms a known token.
    constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
    std::vector<std::size_t> bounds(word.size() + 1);
    for (std::size_t i = 0; i <= word.size(); ++i) bounds[i] = i;
    auto pair_rank = [&](std::size_t i) -> std::int64_t {  // rank of parts i and i + 1 joined
        if (i + 2 >= bounds.size()) return kNone;
        auto it = ranks_.find(std::string(word.substr(bounds[i], bounds[i + 2] - bounds[i])));
        return it == ranks_.end() ? kNone : it->second;
    };
    std::vector<std::int64_t> ranks(bounds.size());
    for (std::size_t i = 0; i < bounds.size(); ++i) ranks[i] = pair_rank(i);
    while (bounds.size() > 2) {
        std::size_t best = 0;
        for (std::size_t i = 1; i + 2 < bounds.size(); ++i) {
            if (ranks[i] < ranks[best]) best = i;
        }
        if (ranks[best] == kNone) break;
        bounds.erase(bounds.begin() + static_cast<std::ptrdiff_t>(best) + 1);
        ranks.erase(ranks.begin() + static_cast<std::ptrdiff_t>(best) + 1);
        ranks[best] = pair_rank(best);
        if (best > 0) ranks[best - 1] = pair_rank(best - 1);
    }
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        const std::string part(word.substr(bounds[i], bounds[i + 1] - bounds[i]));
        auto it = ranks_.find(part);
        if (it == ranks_.end()) {
            throw std::invalid_argument("the tokenizer has no token for a byte of the text");
        }
        out.push_back(it->second);
    }
}

}  // namespace veltrosan::speech
