// The embedding registry: which configuration keys register what, and the code-2 stops of
// setvector and dovector.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "db/vector.hpp"
#include "support/failexit.hpp"

using veltrosan::Value;
using veltrosan::db::dovector;
using veltrosan::db::setvector;
using veltrosan::testing::failure_of;

namespace {

// Turns a call into a string so the tables can list expected outcomes. A failure with code 2 and
// detail "cfg.vector must be vector(integer)" becomes "fail 2: cfg.vector must be
// vector(integer)", and a call that returns becomes "ok".
std::string outcome(const std::function<void()>& call) {
    if (auto f = failure_of(call)) return "fail " + std::to_string(f->code) + ": " + f->detail;
    return "ok";
}

// Keys are judged by what follows "vector". The rows accept a sign, surrounding spaces, leading
// zeros and a whole-valued decimal such as "12.0", and reject an empty suffix, letters, or a
// fraction such as "1.5".
TEST(VectorRegistry, VectorTypeKeys) {
    const Value mode = Value::map({{"mode", "ollama"}});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"vector", "fail 2: cfg.vector must be vector(integer)"},
        {"vectors", "fail 2: cfg.vectors must be vector(integer)"},
        {"vectorize", "fail 2: cfg.vectorize must be vector(integer)"},
        {"vector1.5", "fail 2: cfg.vector1.5 must be vector(integer)"},
        {"vector12.0", "ok"},
        {"vector0", "ok"},
        {"vector-3", "ok"},
        {"vector 7 ", "ok"},
        {"vector007", "ok"},
    };
    for (const auto& [key, expected] : cases) {
        SCOPED_TRACE(key);
        // Each case gets its own deep copy of the entry because registering removes "mode" from
        // the entry it is given; if the cases shared one, every case after the first would fail
        // for lack of a mode.
        EXPECT_EQ(outcome([&] { setvector("cfg", Value::map({{key, mode.deepcopy()}})); }), expected);
    }
    // Two spellings of one dimension are two types: the one registered answers, the other does not.
    EXPECT_EQ(outcome([&] { dovector("cfg", "vector7", "x"); }),
              "fail 2: cfg.vector7 must be defined in veltrosan.yaml");
}

TEST(VectorRegistry, EntriesNeedAMode) {
    // Only a map holding a "mode" key counts: a map without it, a bare string, a null value and a
    // list containing the word "mode" are all refused alike.
    for (const Value& entry :
         {Value::map({{"model", "m"}}), Value("ollama"), Value(), Value::list({"mode"})}) {
        SCOPED_TRACE(entry.repr());
        EXPECT_EQ(outcome([&] {
                      setvector("cfg", Value::map({{"vector3", entry}}));
                  }),
                  "fail 2: cfg.vector3 must have mode type");
    }
}

// The first call takes "mode" out of the caller's entries, so the same map registers only once.
TEST(VectorRegistry, SecondCallOnTheSameMapStops) {
    const Value config = Value::map({{"other", 1},
                                     {"vector3", Value::map({{"mode", "ollama"}, {"model", "m"}})},
                                     {"vector4", Value::map({{"mode", "ollama"}})}});
    EXPECT_EQ(outcome([&] { setvector("cfg", config); }), "ok");
    // Although config is declared const, its text after the call shows "mode" gone from both
    // entries, while "model" and the unrelated "other" key stay.
    EXPECT_EQ(config.repr(), "{'other': 1, 'vector3': {'model': 'm'}, 'vector4': {}}");
    EXPECT_EQ(outcome([&] { setvector("cfg", config); }), "fail 2: cfg.vector3 must have mode type");
}

TEST(VectorRegistry, DovectorStops) {
    setvector("cfg", Value::map({
                         {"vector1", Value::map({{"mode", "ollama"}})},
                         {"vector2", Value::map({{"mode", "Ollama"}})},
                         {"vector3", Value::map({{"mode", "sentence transformers"}})},
                         {"vector4", Value::map({{"mode", Value()}})},
                         {"vector5", Value::map({{"mode", 5}})},
                     }));
    // A later section replaces an entry and keeps the others.
    setvector("other", Value::map({{"vector1", Value::map({{"mode", "OPENROUTER"}})}}));
    // Names and modes are matched exactly: "Vector2" is unknown though "vector2" exists, and mode
    // spelling and case must match. Null prints as None and 5 as 5, messages use the section given
    // to dovector, and vector1 reports the mode from the later section.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"vector9", "fail 2: conf.vector9 must be defined in veltrosan.yaml"},
        {"Vector2", "fail 2: conf.Vector2 must be defined in veltrosan.yaml"},
        {"vector1", "fail 2: conf.vector1.OPENROUTER unkown"},
        {"vector2", "fail 2: conf.vector2.Ollama unkown"},
        {"vector3", "fail 2: conf.vector3.sentence transformers unkown"},
        {"vector4", "fail 2: conf.vector4.None unkown"},
        {"vector5", "fail 2: conf.vector5.5 unkown"},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(outcome([&] { dovector("conf", name, "text"); }), expected);
    }
}

// The registry lives for the whole process, so the empty one is seen in a process of its own.
TEST(VectorRegistryDeathTest, EmptyRegistryKnowsNoType) {
    // The threadsafe style re-runs the test binary for the child, so the child starts with nothing
    // registered by the tests above.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Flushing and then redirecting stdout to stderr makes the printed error text part of what the
    // matcher checks, and the child must exit with code 2.
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
            dovector("conf", "vector3", "text");
        },
        ::testing::ExitedWithCode(2),
        ::testing::Eq(
            std::string("Error 2: Config File Read Error\nDetails:  conf.vector3 must be defined in "
                        "veltrosan.yaml\n")));
}

TEST(VectorRegistry, SentenceEntryWithoutModelOrWithAPathAsModel) {
    setvector(
        "cfg",
        Value::map({{"vector3", Value::map({{"mode", "sentence-transformers"}})},
                    {"vector4", Value::map({{"mode", "sentence-transformers"}, {"model", "../../etc"}})}}));
    // A sentence-transformers mode gets past the mode check; with no model, or a relative path as
    // model, the test requires a std::runtime_error.
    EXPECT_THROW(dovector("cfg", "vector3", "x"), std::runtime_error);
    EXPECT_THROW(dovector("cfg", "vector4", "x"), std::runtime_error);
}

}  // namespace
