// The Whisper text tokenizer built from a model's tokens file: each line holds the base64 of a
// token's bytes and its id. Decoding joins token bytes into UTF-8 text; encoding splits text into
// words as GPT-2 does and merges bytes pairwise, the lowest id first (the id is the merge rank).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace veltrosan::speech {

class WhisperTokenizer {
public:
    // Reads a tokens file; throws std::runtime_error with the path and line on a malformed file.
    static WhisperTokenizer load(const std::string& path);
    // From (bytes, id) pairs, for callers that hold the table already.
    explicit WhisperTokenizer(std::vector<std::pair<std::string, std::int64_t>> tokens);

    // The text of the ids that are text tokens; other ids (special tokens, timestamps) are skipped.
    // Invalid UTF-8 becomes U+FFFD, one per maximal invalid sequence.
    std::string decode(std::span<const std::int64_t> ids) const;
    // Token ids of a text. Throws std::invalid_argument when a byte has no token of its own.
    std::vector<std::int64_t> encode(std::string_view text) const;

    bool is_text_token(std::int64_t id) const;
    std::size_t size() const { return ranks_.size(); }

private:
    void encode_word(std::string_view word, std::vector<std::int64_t>& out) const;

    std::vector<std::string> bytes_of_;                       // by id; empty for gaps
    std::vector<bool> present_;                               // ids listed in the file
    std::unordered_map<std::string, std::int64_t> ranks_;     // bytes -> id
};

}  // namespace veltrosan::speech
