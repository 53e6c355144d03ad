// Local sentence models: generated tiny models whose token vectors are known, so the expected
// sentence vector is the unit-length mean of known rows over the real tokens only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "db/vector.hpp"
#include "support/process.hpp"

using ::testing::HasSubstr;
using veltrosan::Value;
using veltrosan::db::dovector;
using veltrosan::db::embed_sentence_transformer;
using veltrosan::db::setvector;
using veltrosan::testing::run_process;
using veltrosan::testing::TempDir;

namespace {

class SentenceModel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        models_ = std::make_unique<TempDir>();
        const auto r =
            run_process({"/usr/bin/python3", VELTROSAN_SOURCE_DIR "/tests/db/vector_make_sentence_models.py",
                         models_->path()});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite() { models_.reset(); }

    static std::unique_ptr<TempDir> models_;
};
std::unique_ptr<TempDir> SentenceModel::models_;

// The vector the generated models give token id i (see the generator).
std::vector<double> row(std::int64_t i) {
    if (i == 0) return {40.0, -40.0, 40.0};
    return {1.0, static_cast<double>(i), static_cast<double>(i % 3) - 1.0};
}

std::vector<double> expected_for(const std::vector<std::int64_t>& ids) {
    std::vector<double> mean(3, 0.0);
    for (const auto id : ids) {
        for (std::size_t d = 0; d < 3; ++d) mean[d] += row(id)[d] / static_cast<double>(ids.size());
    }
    const double norm = std::sqrt(mean[0] * mean[0] + mean[1] * mean[1] + mean[2] * mean[2]);
    for (double& x : mean) x /= norm;
    return mean;
}

void expect_vector(const Value& got, const std::vector<std::int64_t>& ids) {
    const std::vector<double> want = expected_for(ids);
    ASSERT_TRUE(got.is_list());
    ASSERT_EQ(got.size(), want.size()) << got.repr();
    for (std::size_t d = 0; d < want.size(); ++d) {
        EXPECT_TRUE(got[d].is_float());
        EXPECT_NEAR(got[d].as_float(), want[d], 1e-6) << got.repr();
    }
}

// Ids: [PAD] 0, [UNK] 1, [CLS] 2, [SEP] 3, hello 4, world 5, cafe 6, ##s 7, ! 8, "," 9, the 10, un 11,
// ##do 12.
TEST_F(SentenceModel, FixedLengthModelPoolsOnlyRealTokens) {
    const std::string dir = models_->path();
    expect_vector(embed_sentence_transformer(dir, "tiny-fixed", "Héllo, WORLD!"), {2, 4, 9, 5, 8, 3});
    // Eight tokens at most: the text is cut before [SEP].
    expect_vector(embed_sentence_transformer(dir, "tiny-fixed", "hello world the cafes undo!"),
                  {2, 4, 5, 10, 6, 7, 11, 3});
    expect_vector(embed_sentence_transformer(dir, "tiny-fixed", ""), {2, 3});
}

TEST_F(SentenceModel, DynamicModelWithVocabTxtAndItsOwnLimit) {
    // No lower-casing, at most five tokens, and the token output chosen by name.
    expect_vector(embed_sentence_transformer(models_->path(), "tiny-dynamic", "hello World cafes the end"),
                  {2, 4, 1, 6, 3});
}

TEST_F(SentenceModel, ThroughTheRegistry) {
    setvector("cfg", Value::map({{"vector3", Value::map({{"mode", "sentence-transformers"},
                                                         {"model", "tiny-fixed"},
                                                         {"directory", models_->path()}})}}));
    expect_vector(dovector("cfg", "vector3", "cafes"), {2, 6, 7, 3});
}

TEST_F(SentenceModel, MissingModelNamesTheFolder) {
    try {
        embed_sentence_transformer(models_->path(), "all-MiniLM-L6-v2", "x");
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr(models_->path() + "/sentence-transformers/all-MiniLM-L6-v2"));
    }
    for (const std::string name : {"..", "a/b", ""}) {
        EXPECT_THROW(embed_sentence_transformer(models_->path(), name, "x"), std::runtime_error) << name;
    }
}

}  // namespace
