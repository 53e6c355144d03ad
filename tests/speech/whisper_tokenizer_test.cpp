#include "speech/whisper_tokenizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "core/base64.hpp"
#include "support/cputime.hpp"
#include "support/process.hpp"

namespace veltrosan::speech {
namespace {

using Ids = std::vector<std::int64_t>;

// Every single byte has its own token (id = byte value); merged tokens follow, their id being the
// order in which pairs merge.
WhisperTokenizer small_vocabulary() {
    std::vector<std::pair<std::string, std::int64_t>> tokens;
    for (int b = 0; b < 256; ++b) tokens.emplace_back(std::string(1, static_cast<char>(b)), b);
    const std::vector<std::string> merges = {"an",  " b", "na",   " ban", "ana", " bana", "ll", "he",
                                             "hell", " w", " wor", "ld",  "ö",   " l",    " lo", "'s",
                                             "12",  "\xE2\x82"};
    std::int64_t id = 256;
    for (const auto& m : merges) tokens.emplace_back(m, id++);
    return WhisperTokenizer(std::move(tokens));
}

TEST(WhisperTokenizer, EncodesByPairMergesInRankOrder) {
    const WhisperTokenizer tok = small_vocabulary();
    struct Case {
        std::string text;
        Ids ids;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"a", {'a'}},
        // "an" merges first (twice), then " b", then " ban", then "ana"; " banana" is no token.
        {" banana", {259, 260}},
        {"hello", {264, 'o'}},                  // "ll", "he", then "hell"
        {" world", {265, 'o', 'r', 267}},       // " wor" is out of reach without " wo"
        {"he's", {263, 271}},                   // the contraction is a word of its own
        {"x  y", {'x', ' ', ' ', 'y'}},         // a blank run leaves its last blank to the next word
        {"1234", {272, '3', '4'}},
        {" lol", {270, 'l'}},
        {"hi ", {'h', 'i', ' '}},
        {"ö", {268}},                           // a whole word found at once
        {"€", {273, 0xAC}},                     // merges work on bytes, inside a character too
        {" bana.", {261, '.'}},
    };
    for (const Case& c : cases) EXPECT_EQ(tok.encode(c.text), c.ids) << c.text;
}

TEST(WhisperTokenizer, EncodingNeedsATokenForEveryByte) {
    const WhisperTokenizer tok({{"a", 0}, {"b", 1}, {"ab", 2}});
    EXPECT_EQ(tok.encode("abab"), (Ids{2, 2}));
    EXPECT_THROW(tok.encode("abc"), std::invalid_argument);
}

TEST(WhisperTokenizer, EncodesEveryByteOfInvalidUtf8) {
    const WhisperTokenizer tok = small_vocabulary();
    struct Case {
        std::string text;
        Ids ids;
    };
    const std::vector<Case> cases = {
        {"\xFF", {0xFF}},
        {"a\xFF!", {'a', 0xFF, '!'}},
        {" banana\xC3", {259, 260, 0xC3}},
        {"\xE2\x82", {273}},  // a cut-short character still merges as bytes
        {"he\x80\x80llo", {263, 0x80, 0x80, 262, 'o'}},
    };
    for (const Case& c : cases) EXPECT_EQ(tok.encode(c.text), c.ids) << c.text;
}

TEST(WhisperTokenizer, EncodesTheLastIdsFromTheLastWordsOnly) {
    const WhisperTokenizer tok = small_vocabulary();
    const std::string text = "hello world banana, he's 1234";
    const Ids all = tok.encode(text);
    for (std::size_t count :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{4}, all.size(), all.size() + 5}) {
        const Ids expected(all.end() - static_cast<std::ptrdiff_t>(std::min(count, all.size())), all.end());
        EXPECT_EQ(tok.encode_last(text, count), expected) << count;
    }
    // Words before the kept ids are never encoded, so a byte without a token there does no harm.
    const WhisperTokenizer partial({{"a", 0}, {"b", 1}, {" ", 2}, {"ab", 3}});
    EXPECT_THROW(partial.encode("zz ab"), std::invalid_argument);
    EXPECT_EQ(partial.encode_last("zz ab", 2), (Ids{2, 3}));
}

TEST(WhisperTokenizer, MergesALongWordInNearLinearTime) {
    // "aa" merges first, leftmost first, then "aaaa": a word of n letters is n / 4 tokens.
    const WhisperTokenizer tok({{"a", 0}, {"aa", 1}, {"aaaa", 2}});
    const std::size_t n = 200000;
    Ids ids;
    const double seconds = veltrosan::testing::thread_cpu_seconds([&] { ids = tok.encode(std::string(n, 'a')); });
    EXPECT_EQ(ids, Ids(n / 4, 2));
    EXPECT_LT(seconds, 2.0);  // pairwise merging by repeated scans takes minutes here
    EXPECT_EQ(tok.encode("aaaaaaa"), (Ids{2, 1, 0}));
}

TEST(WhisperTokenizer, DecodesTextTokensWithReplacementCharacters) {
    const WhisperTokenizer tok = small_vocabulary();
    struct Case {
        Ids ids;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{259, 260}, " banana"},
        {{-1, 259, 5000, 260, 274}, " banana"},  // ids outside the table (special tokens) are skipped
        {{0xE2, 0x82}, "\xEF\xBF\xBD"},          // a cut-short character is one replacement
        {{0xE2, 0x82, 'a'}, "\xEF\xBF\xBD" "a"},
        {{273, 0xAC}, "€"},
        {{0xFF, 'b'}, "\xEF\xBF\xBD" "b"},
        {{0xC3, '('}, "\xEF\xBF\xBD("},
        {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // no surrogates
        {{0xF0, 0x9F, 0x98}, "\xEF\xBF\xBD"},
        {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(tok.decode(c.ids), c.text);
    EXPECT_TRUE(tok.is_text_token(0));
    EXPECT_TRUE(tok.is_text_token(273));
    EXPECT_FALSE(tok.is_text_token(274));
}

TEST(WhisperTokenizer, ReadsTheTokensFile) {
    testing::TempDir dir;
    // "a", "b", "ab" (id 5), an empty token written as "=" and as nothing, and a gap at 3 and 4.
    dir.write("tokens.txt", "YQ== 0\nYg== 1\r\nYWI= 5\n= 2\n 6\n\n");
    const WhisperTokenizer tok = WhisperTokenizer::load(dir.file("tokens.txt"));
    EXPECT_EQ(tok.encode("abba"), (Ids{5, 1, 0}));
    EXPECT_EQ(tok.decode(Ids{0, 2, 3, 5, 6}), "aab");
    EXPECT_TRUE(tok.is_text_token(2));
    EXPECT_FALSE(tok.is_text_token(3));

    // A lone "=" is the one spelling of no bytes besides nothing: other padding alone is refused.
    for (const char* bad : {"YQ== x\n", "!!!! 1\n", "YQ== -1\n", "Y 1\n", "YQ 1\n", "== 1\n", "=== 1\n",
                            "==== 1\n", "=YQ= 1\n", ""}) {
        dir.write("bad.txt", bad);
        EXPECT_THROW(WhisperTokenizer::load(dir.file("bad.txt")), std::runtime_error) << bad;
    }
    EXPECT_THROW(WhisperTokenizer::load(dir.file("missing.txt")), std::runtime_error);
}

// Exported multilingual vocabularies end their base tokens with "= 50256", the token of no bytes.
TEST(WhisperTokenizer, ReadsAFileEndingWithTheTokenOfNoBytes) {
    testing::TempDir dir;
    std::string text;
    for (int b = 0; b < 256; ++b) {
        text += base64::encode(std::string(1, static_cast<char>(b))) + " " + std::to_string(b) + "\n";
    }
    text += base64::encode(" Hello") + " 256\n= 50256";
    dir.write("tokens.txt", text);
    const WhisperTokenizer tok = WhisperTokenizer::load(dir.file("tokens.txt"));
    EXPECT_EQ(tok.size(), 257u);  // tokens with bytes
    EXPECT_TRUE(tok.is_text_token(50256));
    EXPECT_EQ(tok.decode(Ids{50256}), "");
    EXPECT_EQ(tok.decode(Ids{256, 50256, 'x'}), " Hellox");
    EXPECT_EQ(tok.encode(" Hello"), Ids{256});
}

// An id given twice would decode to one line's bytes and be what another line's bytes encode to.
TEST(WhisperTokenizer, RefusesAnIdGivenTwice) {
    testing::TempDir dir;
    const struct {
        const char* text;
        const char* where;
    } cases[] = {
        {"SGVsbG8= 0\nIHRoZXJl 0\n", "line 2 in the tokens file %s repeats the id 0 of line 1"},
        {"YQ== 0\nYg== 1\n\n= 7\nYw== 2\r\nZA== 7\n",
         "line 6 in the tokens file %s repeats the id 7 of line 4"},
        {"YQ== 5\nYg== 1\nYQ== 05\n", "line 3 in the tokens file %s repeats the id 5 of line 1"},
    };
    for (const auto& c : cases) {
        dir.write("twice.txt", c.text);
        std::string want = c.where;
        want.replace(want.find("%s"), 2, dir.file("twice.txt"));
        try {
            WhisperTokenizer::load(dir.file("twice.txt"));
            ADD_FAILURE() << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), want);
        }
    }
    EXPECT_THROW(WhisperTokenizer({{"a", 0}, {"b", 1}, {"c", 0}}), std::invalid_argument);
}

TEST(WhisperTokenizer, TokenIdsHaveABound) {
    testing::TempDir dir;
    // One short line must not make the table as large as its id.
    for (const char* id : {"1048576", "50000000", "2147483647", "99999999999"}) {
        dir.write("big.txt", std::string("YQ== 0\nYg== ") + id + "\n");
        try {
            WhisperTokenizer::load(dir.file("big.txt"));
            ADD_FAILURE() << id;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("line 2 in the tokens file " + dir.file("big.txt")),
                      std::string::npos)
                << e.what();
        }
    }
    dir.write("top.txt", "YQ== 1048575\n");
    EXPECT_TRUE(WhisperTokenizer::load(dir.file("top.txt")).is_text_token(1048575));
    // The constructor checks the ids it is given as well.
    for (std::int64_t id : {std::int64_t{-1}, std::int64_t{1} << 20, std::int64_t{1} << 40}) {
        EXPECT_THROW(WhisperTokenizer({{"a", 0}, {"b", id}}), std::invalid_argument) << id;
    }
}

}  // namespace
}  // namespace veltrosan::speech
