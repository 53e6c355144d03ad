// The Whisper text tokenizer built from a model's tokens file: each line holds the base64 of a
// token's bytes (a lone "=" for a token of no bytes) and its id. Decoding joins token bytes into
// UTF-8 text; encoding splits text into words as GPT-2 does and merges bytes pairwise, the lowest
// id first (the id is the merge rank).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace veltrosan::speech {

class WhisperTokenizer {
public:
    // Ids run from 0 to this bound (a real vocabulary has about 52,000), so that a table indexed by
    // id stays small whatever a tokens file says.
    static constexpr std::int64_t kMaxTokenId = (std::int64_t{1} << 20) - 1;

    // Reads a tokens file; throws std::runtime_error with the path and line on a malformed file, an
    // id beyond kMaxTokenId or an id that an earlier line gave.
    static WhisperTokenizer load(const std::string& path);
    // From (bytes, id) pairs, for callers that hold the table already. Throws std::invalid_argument
    // for an id outside 0 .. kMaxTokenId or one given twice.
    explicit WhisperTokenizer(std::vector<std::pair<std::string, std::int64_t>> tokens);

    // The text of the ids that are text tokens; other ids (special tokens, timestamps) are skipped.
    // Invalid UTF-8 becomes U+FFFD, one per maximal invalid sequence.
    std::string decode(std::span<const std::int64_t> ids) const;
    // Token ids of a text. Bytes that are no valid UTF-8 form words of their own, so every byte of
    // the text is encoded. Throws std::invalid_argument when a byte has no token of its own.
    std::vector<std::int64_t> encode(std::string_view text) const;
    // The last `count` ids of encode(text), encoding only the words at the end that they come from.
    std::vector<std::int64_t> encode_last(std::string_view text, std::size_t count) const;

    bool is_text_token(std::int64_t id) const;
    std::size_t size() const { return ranks_.size(); }

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    void encode_word(std::string_view word, std::vector<std::int64_t>& out) const;
    std::optional<std::int64_t> rank_of(std::string_view bytes) const;

    std::vector<std::string> bytes_of_;  // by id; empty for gaps
    std::vector<bool> present_;          // ids listed in the file
    std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>> ranks_;  // bytes -> id
    std::size_t longest_ = 0;  // bytes of the longest token
};

}  // namespace veltrosan::speech
