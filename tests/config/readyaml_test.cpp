/*
 * Tests readyaml, which reads a YAML file named by a base name plus an extension and parses it.
 * The extension is ".yaml" unless one is passed. It can also replace whole-string "$key:NAME"
 * markers with values from a keys map, which readyamlaux does in place. Syntax and missing-file
 * problems come back as false with an error text. Unknown markers and unreadable files end the
 * process with code 2, so those cases run config_driver as a child and check its status and
 * stdout. Every test runs inside a fresh temporary directory.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "config/aux.hpp"
#include "config_test_helpers.hpp"

using veltrosan::Value;
using veltrosan::config::readyaml;
using veltrosan::config::readyamlaux;
using veltrosan::testing::driver_path;
using veltrosan::testing::fatal_lines;
using veltrosan::testing::ProcessOptions;
using veltrosan::testing::run_process;
using veltrosan::testing::TempDir;
using veltrosan::testing::typed;

namespace {

// Files are written into a fresh directory that is also the working directory of the test.
class ReadYaml : public ::testing::Test {
protected:
    void SetUp() override {
        // The old directory is saved before changing into dir_, since TearDown must return there
        // for later tests.
        ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    }
    // Without this, later tests would run inside this test's directory.
    void TearDown() override { ASSERT_EQ(chdir(saved_), 0); }

    // Runs the driver in the fixture directory.
    veltrosan::testing::ProcessResult driver(const std::vector<std::string>& args) {
        // The first argument picks the driver's action: "subst KEYS FILE" or "load FILE". On
        // success it prints the flag and the repr, as "True {'k': 1}" below shows.
        std::vector<std::string> argv{driver_path("config_driver")};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions opt;
        opt.cwd = dir_.path();
        return run_process(argv, opt);
    }

    TempDir dir_;
    // getcwd needs a buffer large enough for any path.
    char saved_[PATH_MAX] = {};
};

TEST_F(ReadYaml, MissingFileAndSyntaxError) {
    // The message names the file with the default extension already appended.
    auto missing = readyaml("keys");
    EXPECT_FALSE(missing.first);
    EXPECT_EQ(typed(missing.second), "str:'Error, YAML file keys.yaml not found!'");

    dir_.write("bad.yaml", "a: [1, 2\n");
    auto bad = readyaml("bad");
    EXPECT_FALSE(bad.first);
    EXPECT_TRUE(bad.second.as_text().starts_with("Error, YAML file syntax: ")) << bad.second.str();

    // A second document is refused even though each document alone is valid.
    dir_.write("two.yaml", "a: 1\n---\nb: 2\n");
    auto two = readyaml("two");
    EXPECT_FALSE(two.first);
    EXPECT_EQ(two.second.str(),
              "Error, YAML file syntax: expected a single document in the stream, but found another document "
              "at line 2, column 1");
}

TEST_F(ReadYaml, EmptyFileIsNullWithOrWithoutKeys) {
    dir_.write("empty.yaml", "");
    // An empty file is ok and null, with or without a keys map.
    for (auto result : {readyaml("empty"), readyaml("empty", Value::map({{"a", 1}}))}) {
        EXPECT_TRUE(result.first);
        EXPECT_TRUE(result.second.is_null());
    }
}

TEST_F(ReadYaml, ExtensionIsPlainlyAppended) {
    dir_.write("plain", "x: 1\n");
    dir_.write("plain.yml", "x: 2\n");
    // The extension is appended exactly as given, so "" reads the bare name. A full path from
    // dir_.file works the same way.
    EXPECT_EQ(readyaml("plain", std::nullopt, "").second.repr(), "{'x': 1}");
    EXPECT_EQ(readyaml("plain", std::nullopt, ".yml").second.repr(), "{'x': 2}");
    EXPECT_EQ(readyaml(dir_.file("plain"), std::nullopt, "").second.repr(), "{'x': 1}");
}

TEST_F(ReadYaml, MarkersAreReplacedByTheNamedValues) {
    dir_.write("veltrosan.yaml",
               "model: $key:model\n"
               "groups:\n"
               "  - inner: {token: $key:tok, n: 3}\n"
               "  - [a, $key:tok]\n"
               "list: [$key:list, $key:map, $key:marker, $key:nothing]\n"
               "kept: [x$key:tok, $KEY:tok, $key, 5, 'text']\n");
    Value keys = Value::map({{"model", "large-v3"},
                             {"tok", "hf_abc"},
                             {"list", Value::list({1, 2})},
                             {"map", Value::map({{"m", "$key:tok"}})},
                             {"marker", "$key:tok"},
                             {"nothing", Value()}});
    // Only strings that are exactly "$key:NAME" are replaced, in map values and list items at any
    // depth. Values that came from the keys map are not walked again, so {'m': '$key:tok'} and
    // '$key:tok' stay literal. A null key value gives None. Markers inside other text, with
    // another case, or without a name are kept.
    auto [ok, v] = readyaml("veltrosan", keys);
    ASSERT_TRUE(ok);
    EXPECT_EQ(v.repr(),
              "{'model': 'large-v3', 'groups': [{'inner': {'token': 'hf_abc', 'n': 3}}, ['a', 'hf_abc']], "
              "'list': [[1, 2], {'m': '$key:tok'}, '$key:tok', None], "
              "'kept': ['x$key:tok', '$KEY:tok', '$key', 5, 'text']}");
    // The named values are used as they are, not copied.
    EXPECT_TRUE(v["list"][0].same(keys["list"]));
}

TEST_F(ReadYaml, WithoutKeysMarkersStayAndASingleMarkerDocumentIsNotWalked) {
    dir_.write("tag.yaml", "a: $key:x\n");
    // Without a keys map, markers stay as text.
    EXPECT_EQ(readyaml("tag").second.repr(), "{'a': '$key:x'}");
    dir_.write("one.yaml", "$key:x\n");
    // Even with keys, a document that is a marker by itself is returned unchanged.
    EXPECT_EQ(readyaml("one", Value::map({{"x", 1}})).second.repr(), "'$key:x'");
}

TEST_F(ReadYaml, AliasedNodesAreReplacedOnce) {
    dir_.write("c.yaml", "a: &s [$key:m]\nb: *s\nc: *s\n");
    Value keys = Value::map({{"m", Value::list({"$key:m"})}});
    // a, b and c are one shared node. Its marker is replaced once by keys["m"], and that inserted
    // list is not walked again. Otherwise its own "$key:m" would nest deeper and keys itself would
    // change.
    auto [ok, v] = readyaml("c", keys);
    ASSERT_TRUE(ok);
    EXPECT_EQ(v.repr(), "{'a': [['$key:m']], 'b': [['$key:m']], 'c': [['$key:m']]}");
    EXPECT_EQ(keys.repr(), "{'m': ['$key:m']}");
}

TEST_F(ReadYaml, ReadyamlauxWalksMapsAndLists) {
    Value data = Value::list({"$key:a", Value::map({{"k", "$key:a"}}), "plain"});
    // A list at the top is walked like a map.
    readyamlaux(data, Value::map({{"a", true}}));
    EXPECT_EQ(data.repr(), "[True, {'k': True}, 'plain']");
}

TEST_F(ReadYaml, UnknownNamesEndTheRunWithCode2) {
    dir_.write("keys.yaml", "known: 1\n");
    dir_.write("empty.yaml", "");
    dir_.write("emptymap.yaml", "{}\n");
    const struct {
        const char* keysfile;
        const char* content;
        const char* detail;
    } cases[] = {
        {"keys", "a: 1\nmodel: $key:missing\n", "Error, Config model with unknown  $key:missing"},
        {"keys", "l: [$key:known, $key:other one]\n", "Error, Config 1 with unknown  $key:other one"},
        {"keys", "k: '$key:'\n", "Error, Config k with unknown  $key:"},
        {"keys", "k: $key:Known\n", "Error, Config k with unknown  $key:Known"},
        // An empty keys file gives no names at all: its markers are unknown, not literal values.
        {"empty", "token: $key:hf\n", "Error, Config token with unknown  $key:hf"},
        {"emptymap", "token: $key:hf\n", "Error, Config token with unknown  $key:hf"},
    };
    for (const auto& c : cases) {
        dir_.write("veltrosan.yaml", c.content);
        auto r = driver({"subst", c.keysfile, "veltrosan"});
        EXPECT_EQ(r.status, 2) << c.content;
        EXPECT_EQ(r.out, fatal_lines(2, c.detail));
    }
    dir_.write("veltrosan.yaml", "k: $key:known\n");
    // A known name passes, and the driver prints the ok flag and the result.
    auto good = driver({"subst", "keys", "veltrosan"});
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.out, "True {'k': 1}\n");
}

TEST_F(ReadYaml, UnreadableFilesEndTheRunWithCode2) {
    ASSERT_EQ(mkdir(dir_.file("adir.yaml").c_str(), 0755), 0);
    // A directory with the file's name fails with the system's error text.
    auto dir = driver({"load", "adir"});
    EXPECT_EQ(dir.status, 2);
    EXPECT_EQ(dir.out, fatal_lines(2, "Error, YAML file adir.yaml cannot be read: Is a directory"));

    dir_.write("latin.yaml", "name: caf\xe9\n");
    // 0xE9 stands alone, not as part of a UTF-8 sequence. The offset is 0-based: "name: caf" is 9
    // bytes, so the bad byte is byte 9.
    auto latin = driver({"load", "latin"});
    EXPECT_EQ(latin.status, 2);
    EXPECT_EQ(latin.out, fatal_lines(2, "Error, YAML file latin.yaml cannot be read: not UTF-8 text (byte 9)"));

    dir_.write("surrogate.yaml", "a: \xed\xa0\x80\n");
    // UTF-8 that encodes a surrogate is refused too, while the valid two- and four-byte sequences
    // below pass through unchanged.
    EXPECT_EQ(driver({"load", "surrogate"}).status, 2);
    dir_.write("utf8.yaml", "name: caf\xc3\xa9 \xf0\x9f\x98\x80\n");
    EXPECT_EQ(driver({"load", "utf8"}).out, "True {'name': 'caf\xc3\xa9 \xf0\x9f\x98\x80'}\n");
}

TEST_F(ReadYaml, FileWithoutReadPermissionEndsTheRunWithCode2) {
    // Root ignores file modes, so the read would succeed and the test would prove nothing.
    if (geteuid() == 0) GTEST_SKIP() << "file permissions do not bind the root user";
    dir_.write("locked.yaml", "a: 1\n");
    ASSERT_EQ(chmod(dir_.file("locked.yaml").c_str(), 0), 0);
    auto locked = driver({"load", "locked"});
    EXPECT_EQ(locked.status, 2);
    EXPECT_EQ(locked.out, fatal_lines(2, "Error, YAML file locked.yaml cannot be read: Permission denied"));
}

TEST_F(ReadYaml, KeysFileSyntaxErrorDoesNotShowTheLine) {
    dir_.write("keys.yaml", "hf_token: \"hf_SECRETVALUE\n");
    auto r = readyaml("keys");
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second.str().find("SECRETVALUE"), std::string::npos) << r.second.str();
    EXPECT_NE(r.second.str().find("line 1, column 11"), std::string::npos) << r.second.str();
}

}  // namespace
