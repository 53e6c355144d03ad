// The WordPiece tokenizer: normalisation, splitting, sub-words, special tokens and the two ways its
// settings are stored beside a model.
#include "db/vector_tokenizer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/cputime.hpp"
#include "support/process.hpp"

using veltrosan::db::WordPiece;
using veltrosan::db::WordPieceSettings;
using veltrosan::testing::TempDir;

namespace {

// The id of each token is its position in the list; on a duplicate, emplace keeps the first
// position.
std::unordered_map<std::string, std::int64_t> vocab_of(const std::vector<std::string>& tokens) {
    std::unordered_map<std::string, std::int64_t> vocab;
    for (std::size_t i = 0; i < tokens.size(); ++i) vocab.emplace(tokens[i], static_cast<std::int64_t>(i));
    return vocab;
}

// The ids here are the positions: [UNK] 1, [CLS] 2 and [SEP] 3. "Hello" and "héllo" are entries of
// their own so that the cases can tell which normalisation ran.
const std::vector<std::string> kTokens = {
    "[PAD]", "[UNK]", "[CLS]", "[SEP]", "hello", "world", "cafe", "##s",   "!",     ",",  "-",    "under",
    "the",   "a",     "b",     "cd",    "你",    "$",     "5",    "Hello", "héllo", "un", "##do", "##ne"};

// Gives the pieces separated by single spaces, or an empty string when there are none.
std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += (out.empty() ? "" : " ") + p;
    return out;
}

// 2 and 3 are the ids of [CLS] and [SEP] in kTokens, and encode puts them around the text.
WordPieceSettings settings(bool lowercase, bool strip_accents) {
    WordPieceSettings s;
    s.lowercase = lowercase;
    s.strip_accents = strip_accents;
    s.before = {2};
    s.after = {3};
    return s;
}

TEST(WordPiece, Tokenize) {
    struct Case {
        bool lowercase;
        bool strip_accents;
        std::string text;
        std::string expected;
    };
    // The pieces are found longest first: "undone" is "un", then "##do", then "##ne". In "cafex",
    // "cafe" matches but no "##x" exists, so the whole word becomes [UNK]. 好 has no entry and is
    // split off as its own word. "¿" and "?" are separate pieces without entries. With neither
    // lower-casing nor accent stripping, "Héllo" and "WORLD" are unknown; with only lower-casing,
    // "héllo" keeps its accent.
    const std::vector<Case> cases = {
        {true, true, "Héllo WORLD!", "hello world !"},
        {true, true, "Ünder-the CAFÉ", "under - the cafe"},
        {true, true, "cafes undone", "cafe ##s un ##do ##ne"},
        {true, true, "unknown", "[UNK]"},
        {true, true, "cafex", "[UNK]"},
        {true, true, "hello,world", "hello , world"},
        {true, true, "¿hello?", "[UNK] hello [UNK]"},
        {true, true, "$5", "$ 5"},
        {true, true, std::string("a\tb \0c", 6) + "\u200bd", "a b cd"},
        {true, true, "hello\u00a0world\u3000!", "hello world !"},
        {true, true, "你好hello", "你 [UNK] hello"},
        {true, true, "  ", ""},
        {true, true, std::string(101, 'a'), "[UNK]"},
        {false, false, "Héllo WORLD Hello", "[UNK] [UNK] Hello"},
        {true, false, "Héllo héllo", "héllo héllo"},
        {false, true, "Héllo", "Hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new tokenizer is built for each case, because each case sets its own settings.
        const WordPiece tokenizer(vocab_of(kTokens), settings(c.lowercase, c.strip_accents));
        EXPECT_EQ(joined(tokenizer.tokenize(c.text)), c.expected);
    }
}

TEST(WordPiece, EncodeKeepsSpecialTokensAndCutsTheText) {
    const WordPiece tokenizer(vocab_of(kTokens), settings(true, true));
    // The limit counts the special tokens as well: 3 leaves room for one word, and 1 still gives
    // [CLS] and [SEP] with no text between them.
    EXPECT_EQ(tokenizer.encode("Hello world", 512), (std::vector<std::int64_t>{2, 4, 5, 3}));
    EXPECT_EQ(tokenizer.encode("Hello world", 3), (std::vector<std::int64_t>{2, 4, 3}));
    EXPECT_EQ(tokenizer.encode("Hello world", 1), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(tokenizer.encode("nothing known", 512), (std::vector<std::int64_t>{2, 1, 1, 3}));
}

TEST(WordPiece, LoadsTokenizerJsonOrVocabTxt) {
    TempDir json_dir;
    // NFD with StripAccents but no Lowercase turns "Héllo" into "Hello" and leaves "hello"
    // unknown. "Helloo" is six characters, over max_input_chars_per_word 5, so it is [UNK]. The
    // [CLS] and [SEP] ids come from the post_processor.
    json_dir.write("tokenizer.json", R"({
        "truncation": {"max_length": 7},
        "padding": {"pad_id": 5, "pad_token": "[PAD]"},
        "normalizer": {"type": "Sequence", "normalizers": [{"type": "NFD"}, {"type": "StripAccents"}]},
        "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 5, "vocab": {"[UNK]": 0, "Hello": 1, "[CLS]": 2, "[SEP]": 3}}})");
    const WordPiece from_json = WordPiece::load(json_dir.path());
    EXPECT_EQ(joined(from_json.tokenize("Héllo hello Helloo")), "Hello [UNK] [UNK]");
    EXPECT_EQ(from_json.encode("Héllo", 512), (std::vector<std::int64_t>{2, 1, 3}));
    EXPECT_EQ(from_json.settings().max_length, std::optional<std::size_t>(7));
    EXPECT_EQ(from_json.settings().pad_id, 5);

    TempDir vocab_dir;
    // Lines end in CRLF and each line's id is its position, so <s> is 2 and </s> is 3. With
    // do_lower_case false, "Hello" (4) and "hello" (5) stay apart, and "Héllo" gives [UNK]. The
    // huge model_max_length comes out as no length limit.
    vocab_dir.write("vocab.txt", "[PAD]\r\n[UNK]\r\n<s>\r\n</s>\r\nHello\r\nhello\r\n");
    vocab_dir.write("tokenizer_config.json",
                    R"({"do_lower_case": false, "cls_token": {"content": "<s>"}, "sep_token": "</s>",
                        "model_max_length": 1000000000000000019884624838656})");
    const WordPiece from_vocab = WordPiece::load(vocab_dir.path());
    EXPECT_EQ(from_vocab.encode("Hello hello Héllo", 512), (std::vector<std::int64_t>{2, 4, 5, 1, 3}));
    EXPECT_FALSE(from_vocab.settings().max_length.has_value());

    TempDir empty;
    // A folder without either file throws, and so does a tokenizer.json whose model is BPE.
    EXPECT_THROW(WordPiece::load(empty.path()), std::runtime_error);
    empty.write("tokenizer.json", R"({"model": {"type": "BPE", "vocab": {}}})");
    EXPECT_THROW(WordPiece::load(empty.path()), std::runtime_error);
}

// A tokenizer.json around `model_fields` (more fields of the WordPiece model) and `normalizer`.
std::string tokenizer_json(const std::string& model_fields, const std::string& normalizer = "null") {
    // `model_fields` must supply the vocabulary; the post-processor fixes [CLS] at 2 and [SEP] at
    // 3.
    return R"({"normalizer": )" + normalizer +
           R"(, "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]},
               "model": {"type": "WordPiece", "unk_token": "[UNK]", )" +
           model_fields + "}}";
}

// With "##a" present, "aa" would give "a ##a"; the zero limit at the end of the next test shows it
// becoming [UNK] instead.
const std::string kVocab = R"("vocab": {"[UNK]": 0, "a": 1, "[CLS]": 2, "[SEP]": 3, "##a": 4})";

std::string load_error(const std::string& json) {
    TempDir dir;
    dir.write("tokenizer.json", json);
    try {
        WordPiece::load(dir.path());
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(WordPiece, RefusesIdsAndWordLimitsThatAreNoWholeNumbers) {
    // Ids may go up to the int64 maximum, and 9223372036854775808 below is one past it. A message
    // ends with the value as the loader prints it back ("1e+300") or with the name of its JSON
    // type ("boolean").
    const std::string id = " must be a whole number from 0 to 9223372036854775807, not ";
    const std::string count = " must be a whole number from 0, not ";
    const auto vocab_with_a = [](const std::string& id) {
        return tokenizer_json(R"("vocab": {"[UNK]": 0, "a": )" + id + "}");
    };
    const struct {
        std::string json;
        std::string error;  // the end of the message
    } cases[] = {
        {vocab_with_a("-1"), "the id of \"a\"" + id + "-1"},
        {vocab_with_a("1e300"), "the id of \"a\"" + id + "1e+300"},
        {vocab_with_a("2.5"), "the id of \"a\"" + id + "2.5"},
        {vocab_with_a("true"), "the id of \"a\"" + id + "boolean"},
        {vocab_with_a("9223372036854775808"), "the id of \"a\"" + id + "9223372036854775808"},
        {tokenizer_json(kVocab + R"(, "max_input_chars_per_word": -1)"),
         "max_input_chars_per_word" + count + "-1"},
        {tokenizer_json(kVocab + R"(, "max_input_chars_per_word": 1e30)"),
         "max_input_chars_per_word" + count + "1e+30"},
        {R"({"post_processor": {"type": "BertProcessing", "sep": ["[SEP]", -3], "cls": ["[CLS]", 2]},
            "model": {"type": "WordPiece", "unk_token": "[UNK]", )" +
             kVocab + "}}",
         "the id of the post-processor's sep token" + id + "-3"},
        {R"({"truncation": {"max_length": -512}, "model": {"type": "WordPiece", )" + kVocab + "}}",
         "truncation.max_length" + count + "-512"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const std::string error = load_error(c.json);
        ASSERT_FALSE(error.empty());
        EXPECT_TRUE(error.ends_with(c.error)) << error;
        // Whatever the field at fault, every message carries this prefix.
        EXPECT_NE(error.find("tokenizer.json is no WordPiece tokenizer: "), std::string::npos) << error;
    }
    // Zero is a limit too: every word is unknown.
    TempDir dir;
    dir.write("tokenizer.json", tokenizer_json(kVocab + R"(, "max_input_chars_per_word": 0)"));
    EXPECT_EQ(joined(WordPiece::load(dir.path()).tokenize("a aa")), "[UNK] [UNK]");
}

TEST(WordPiece, RefusesNormalizersNestedBeyondReason) {
    // Each level would be one more frame of the walk over the settings; this many overflowed the stack.
    const std::size_t depth = 200000;
    std::string nested;
    for (std::size_t i = 0; i < depth; ++i) nested += R"({"type": "Sequence", "normalizers": [)";
    nested += R"({"type": "Lowercase"})";
    for (std::size_t i = 0; i < depth; ++i) nested += "]}";
    const std::string error = load_error(tokenizer_json(kVocab, nested));
    EXPECT_TRUE(error.ends_with("normalizers nested more than 32 deep")) << error;

    // Nesting that the settings never walk is only read, and a few levels of sequences are fine.
    std::string deep_array;
    // Arrays nested this deep sit under "added_tokens", a field the settings do not walk.
    for (std::size_t i = 0; i < depth; ++i) deep_array += "[";
    for (std::size_t i = 0; i < depth; ++i) deep_array += "]";
    std::string three = R"({"type": "Lowercase"})";
    for (int i = 0; i < 3; ++i) {
        // Each pass wraps the previous normalizer in a Sequence led by NFD, giving three levels
        // with Lowercase innermost, which is still found.
        three = R"({"type": "Sequence", "normalizers": [{"type": "NFD"}, )" + three + "]}";
    }
    TempDir dir;
    dir.write("tokenizer.json",
              R"({"added_tokens": )" + deep_array + ", " + tokenizer_json(kVocab, three).substr(1));
    const WordPiece tokenizer = WordPiece::load(dir.path());
    EXPECT_TRUE(tokenizer.settings().lowercase);
    EXPECT_EQ(joined(tokenizer.tokenize("A")), "a");
}

TEST(WordPiece, CutsALongWordInLinearTime) {
    WordPieceSettings s = settings(true, true);
    s.max_word_chars = 1000000;
    // Matching longest first, 100000 'a's give "a", then 49999 "##aa", then a final "##a": 1 +
    // 49999 + 1 = 50001 pieces, which is n / 2 + 1.
    const WordPiece tokenizer(vocab_of({"[UNK]", "a", "##a", "##aa", "b"}), s);
    const std::size_t n = 100000;
    std::vector<std::string> pieces;
    const double seconds =
        veltrosan::testing::thread_cpu_seconds([&] { pieces = tokenizer.tokenize(std::string(n, 'a')); });
    ASSERT_EQ(pieces.size(), n / 2 + 1);
    EXPECT_EQ(pieces.front(), "a");
    EXPECT_EQ(pieces.back(), "##a");
    EXPECT_LT(seconds, 2.0);  // every candidate from each start to the word's end took hours here
    // A part no entry covers still makes the whole word unknown.
    EXPECT_EQ(joined(tokenizer.tokenize(std::string(n, 'a') + "b")), "[UNK]");
}

}  // namespace
