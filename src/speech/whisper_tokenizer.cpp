#include "speech/whisper_tokenizer.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <queue>
#include <stdexcept>
#include <tuple>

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

    // The words cover the whole text: the pattern matches every character of valid UTF-8, and what
    // it passes over (bytes that are no valid UTF-8) becomes a word of its own.
    std::vector<std::string_view> split(std::string_view text) const {
        std::vector<std::string_view> words;
        std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
            pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
        PCRE2_SIZE start = 0;
        while (start < text.size()) {
            const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0,
                                       match.get(), nullptr);
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match.get());
            const PCRE2_SIZE from = rc < 0 ? text.size() : ov[0];
            if (from > start) words.push_back(text.substr(start, from - start));
            if (rc < 0) break;
            if (ov[1] == ov[0]) {  // the pattern never matches empty, but guard the loop anyway
                words.push_back(text.substr(ov[0], 1));
                start = ov[0] + 1;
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

const WordSplitter& word_splitter() {
    static const WordSplitter splitter;
    return splitter;
}

}  // namespace

WhisperTokenizer WhisperTokenizer::load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the tokens file " + path);
    std::vector<std::pair<std::string, std::int64_t>> tokens;
    std::unordered_map<std::int64_t, std::size_t> line_of;  // the line that gave each id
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
        if (id > kMaxTokenId) {
            throw std::runtime_error("line " + std::to_string(number) + " in the tokens file " + path +
                                     " has the id " + id_text + ", beyond the largest token id " +
                                     std::to_string(kMaxTokenId));
        }
        // The exporters write a token of no bytes as a lone "=" (the base vocabulary of the
        // multilingual models ends with one), a spelling that strict Base64 refuses.
        std::optional<std::string> bytes = b64 == "=" ? std::string() : base64::decode(b64);
        if (id < 0 || !bytes) {
            throw std::runtime_error("malformed line " + std::to_string(number) + " in the tokens file " + path);
        }
        // Decoding reads an id's last line and encoding its first: a second line would make them disagree.
        if (const auto [first, fresh] = line_of.emplace(id, number); !fresh) {
            throw std::runtime_error("line " + std::to_string(number) + " in the tokens file " + path +
                                     " repeats the id " + std::to_string(id) + " of line " +
                                     std::to_string(first->second));
        }
        tokens.emplace_back(std::move(*bytes), id);
    }
    if (tokens.empty()) throw std::runtime_error("the tokens file " + path + " holds no tokens");
    return WhisperTokenizer(std::move(tokens));
}

WhisperTokenizer::WhisperTokenizer(std::vector<std::pair<std::string, std::int64_t>> tokens) {
    std::int64_t top = -1;
    for (const auto& t : tokens) {
        if (t.second < 0 || t.second > kMaxTokenId) {
            throw std::invalid_argument("token id " + std::to_string(t.second) + " is outside 0.." +
                                        std::to_string(kMaxTokenId));
        }
        top = std::max(top, t.second);
    }
    bytes_of_.resize(static_cast<std::size_t>(top + 1));
    present_.assign(static_cast<std::size_t>(top + 1), false);
    for (auto& [bytes, id] : tokens) {
        if (present_[static_cast<std::size_t>(id)]) {
            throw std::invalid_argument("token id " + std::to_string(id) + " is given twice");
        }
        present_[static_cast<std::size_t>(id)] = true;
        longest_ = std::max(longest_, bytes.size());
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
    std::vector<std::int64_t> out;
    for (std::string_view word : word_splitter().split(text)) encode_word(word, out);
    return out;
}

std::vector<std::int64_t> WhisperTokenizer::encode_last(std::string_view text, std::size_t count) const {
    // Words are encoded on their own, so the last words give the last ids exactly.
    const std::vector<std::string_view> words = word_splitter().split(text);
    std::vector<std::vector<std::int64_t>> tail;
    std::size_t have = 0;
    for (auto word = words.rbegin(); word != words.rend() && have < count; ++word) {
        tail.emplace_back();
        encode_word(*word, tail.back());
        have += tail.back().size();
    }
    std::vector<std::int64_t> out;
    out.reserve(have);
    for (auto ids = tail.rbegin(); ids != tail.rend(); ++ids) out.insert(out.end(), ids->begin(), ids->end());
    if (out.size() > count) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(count));
    return out;
}

std::optional<std::int64_t> WhisperTokenizer::rank_of(std::string_view bytes) const {
    if (bytes.size() > longest_) return std::nullopt;  // no token is that long: no look-up needed
    const auto it = ranks_.find(bytes);
    if (it == ranks_.end()) return std::nullopt;
    return it->second;
}

void WhisperTokenizer::encode_word(std::string_view word, std::vector<std::int64_t>& out) const {
    if (const auto whole = rank_of(word)) {
        out.push_back(*whole);
        return;
    }
    // Byte-pair merging: the neighbouring pair of lowest rank (the leftmost among equals) merges
    // until no pair forms a known token. Parts are byte ranges named by their first byte; candidate
    // pairs wait in a heap, and one whose parts have changed since it was queued is dropped when it
    // comes up, so a word costs O(n log n) look-ups of at most the longest token's length.
    const std::size_t n = word.size();
    std::vector<std::size_t> end(n), prev(n);
    std::vector<bool> live(n, true);
    for (std::size_t i = 0; i < n; ++i) {
        end[i] = i + 1;
        prev[i] = i - 1;  // wraps for the first part, which never looks back
    }
    using Candidate = std::tuple<std::int64_t, std::size_t, std::size_t>;  // rank, first part, pair end
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    auto offer = [&](std::size_t left) {
        const std::size_t right = end[left];
        if (right >= n) return;
        if (const auto rank = rank_of(word.substr(left, end[right] - left))) {
            queue.emplace(*rank, left, end[right]);
        }
    };
    for (std::size_t i = 0; i + 1 < n; ++i) offer(i);
    while (!queue.empty()) {
        const auto [rank, left, stop] = queue.top();
        queue.pop();
        const std::size_t right = end[left];
        if (!live[left] || right >= n || end[right] != stop) continue;
        end[left] = stop;
        live[right] = false;
        if (stop < n) prev[stop] = left;
        if (left > 0) offer(prev[left]);
        offer(left);
    }
    for (std::size_t start = 0; start < n; start = end[start]) {
        const auto id = rank_of(word.substr(start, end[start] - start));
        if (!id) throw std::invalid_argument("the tokenizer has no token for a byte of the text");
        out.push_back(*id);
    }
}

}  // namespace veltrosan::speech
