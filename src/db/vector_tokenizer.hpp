// The WordPiece tokenizer of BERT-style sentence models: the text is cleaned (control characters
// out, CJK characters set apart, accents stripped and letters lower-cased as the settings say), split
// at white space and punctuation, and each word cut into the longest sub-words of the vocabulary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace veltrosan::db {

struct WordPieceSettings {
    bool clean_text = true;
    bool chinese_chars = true;  // put white space around CJK ideographs
    bool strip_accents = true;
    bool lowercase = true;
    std::string unk_token = "[UNK]";
    std::string continuing_prefix = "##";
    std::size_t max_word_chars = 100;  // longer words become the unknown token
    std::vector<std::int64_t> before;  // special token ids put before the text ([CLS])
    std::vector<std::int64_t> after;   // and after it ([SEP])
    std::int64_t pad_id = 0;
    std::optional<std::size_t> max_length;  // the tokenizer's own limit, special tokens included
};

class WordPiece {
public:
    WordPiece(std::unordered_map<std::string, std::int64_t> vocab, WordPieceSettings settings);

    // Reads <folder>/tokenizer.json (a WordPiece model with its normalizer, post-processor,
    // truncation and padding), or else <folder>/vocab.txt with the options of
    // <folder>/tokenizer_config.json. Throws std::runtime_error when neither can be used.
    static WordPiece load(const std::filesystem::path& folder);

    // The word pieces of `text`, without special tokens.
    std::vector<std::string> tokenize(std::string_view text) const;
    // Ids of the special tokens around the word pieces, the pieces cut so that at most `max_length`
    // ids come out (the special tokens always stay).
    std::vector<std::int64_t> encode(std::string_view text, std::size_t max_length) const;

    const WordPieceSettings& settings() const { return settings_; }

private:
    std::int64_t id_of(const std::string& piece) const;

    std::unordered_map<std::string, std::int64_t> vocab_;
    WordPieceSettings settings_;
    std::int64_t unk_id_;
    std::size_t longest_entry_ = 0;  // characters of the longest vocabulary entry
};

}  // namespace veltrosan::db
