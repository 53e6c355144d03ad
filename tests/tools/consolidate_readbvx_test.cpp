// Consolidation of loaded results along their process entries, without and with signature checks.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "consolidate_values.hpp"
#include "core/json.hpp"
#include "crypto/crypto.hpp"
#include "crypto/key_fixtures.hpp"
#include "pipeline/result.hpp"
#include "support/failexit.hpp"
#include "support/fifo_writer.hpp"
#include "support/process.hpp"
#include "tools/consolidate.hpp"

namespace {

using veltrosan::Value;
using veltrosan::testing::CaptureStdout;
using veltrosan::testing::failure_of;
using veltrosan::testing::L;
using veltrosan::testing::M;
using veltrosan::testing::shown;
using veltrosan::testing::TempDir;
using veltrosan::tools::comparestruct;
using veltrosan::tools::loadbvx;
using veltrosan::tools::mixstruct;
using veltrosan::tools::readbvx;

// Keys in the map's own order, which the tests compare exactly.
std::vector<std::string> keys_of(const Value& map) { return map.as_map().keys(); }

// Gives an empty string when the file cannot be opened.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Value created(std::initializer_list<Value> names) { return L(names); }

// created lists the parts this entry claims, either a whole key such as "uuid" or one list element
// such as "dialog[0]".
Value entry(const char* uuid, Value names) {
    return M({{"uuid", uuid}, {"operation", "brenvoll 0.1.1"}, {"created", std::move(names)}});
}

Value turn(const char* uuid, const char* text) { return M({{"uuid", uuid}, {"text", text}}); }

// A result laid out as the program writes it: uuid, tool and origin whole, the other parts as
// one-element lists, one process entry naming them all.
Value written_result() {
    return M({{"uuid", "r-1"},
              {"tool", "brenvoll"},
              {"origin", M({{"filein", "L1_A2_C3_2024-01-15.wav"}, {"numchannelsorig", 2}})},
              {"process", L({entry("p-1", created({"uuid", "tool", "project[0]", "origin", "main[0]",
                                                   "call[0]", "speaker[0]", "dialog[0]"}))})},
              {"project", L({""})},
              {"main", L({M({{"line", "L1"}, {"agent", "A2"}})})},
              {"call", L({M({{"turns", 2}, {"trust", 81.5}})})},
              {"speaker", L({M({{"SPEAKER_0100", M({{"turns", 2}})}})})},
              {"dialog", L({L({turn("t1", "olá"), turn("t2", "bom dia")})})}});
}

// Runs readbvx without signature checks and checks that `result` comes out unchanged.
Value consolidate(const Value& result) {
    // The text taken before the call lets the check below catch any change readbvx makes to its
    // argument; with checks off the key path is not read.
    const std::string before = shown(result);
    Value out = readbvx(result, false, "/nonexistent/key.pem");
    EXPECT_EQ(shown(result), before) << "readbvx changed its argument";
    return out;
}

TEST(ReadBvx, TakesAWrittenResultApart) {
    const Value result = written_result();
    const Value out = consolidate(result);
    // The five parts as the tests read them: an overall flag, one verdict per process entry, the
    // claimed parts as stored, the consolidated base, and what no entry claims.
    ASSERT_EQ(out.size(), 5u) << shown(out);
    EXPECT_EQ(shown(out[0]), "bool:True");
    EXPECT_EQ(shown(out[1]), "list:[True]");
    const std::vector<std::string> members = {"uuid", "tool", "origin",  "process", "project",
                                              "main", "call", "speaker", "dialog"};
    const Value& signstruct = out[2];
    const Value& base = out[3];
    // The order follows the rule tested further down (whole-key claims, then process, then lists),
    // which here matches the result's own order.
    EXPECT_EQ(keys_of(signstruct), members);
    EXPECT_EQ(keys_of(base), members);
    for (const char* key :
         {"uuid", "tool", "origin", "process", "project", "main", "call", "speaker", "dialog"}) {
        // The stored parts keep each indexed member as a list.
        EXPECT_EQ(shown(signstruct[key]), shown(result[key])) << key;
    }
    for (const char* key : {"uuid", "tool", "origin", "process"}) {
        EXPECT_EQ(shown(base[key]), shown(result[key])) << key;
    }
    for (const char* key : {"project", "main", "call", "speaker", "dialog"}) {
        // The base replaces each list by the element claimed from it.
        EXPECT_EQ(shown(base[key]), shown(result[key][0])) << key;
    }
    EXPECT_EQ(shown(out[4]), "dict:{}");
}

TEST(ReadBvx, FoldsTheClaimedElementsOfAListInClaimOrder) {
    const Value d0 = M({{"uuid", "x"}, {"a", 1}, {"b", 1}});
    // b is null in d1, and the folded map has no b, so folding a null removes the key.
    const Value d1 = M({{"uuid", "x"}, {"b", Value()}, {"c", 3}});
    const Value d2 = M({{"uuid", "y"}});
    const Value result =
        M({{"process", L({entry("p1", created({"dialog[0]"})), entry("p2", created({"dialog[1]"}))})},
           {"dialog", L({d0, d1, d2})},
           {"extra", L({1, 2})}});
    const Value out = consolidate(result);
    ASSERT_EQ(out.size(), 5u) << shown(out);
    // One true verdict per process entry, even with checks off.
    EXPECT_EQ(shown(out[1]), "list:[True, True]");
    EXPECT_EQ(shown(out[2]["dialog"]), shown(L({d0, d1})));
    // The claimed elements fold with mixstruct in claim order, d0 then d1.
    EXPECT_EQ(shown(out[3]["dialog"]), shown(mixstruct(d0, d1)));
    EXPECT_EQ(shown(out[3]["dialog"]), "dict:{'uuid': 'x', 'a': 1, 'c': 3}");
    // The unclaimed d2 stays as a one-element list under its key, and the key extra, never
    // claimed, stays whole.
    EXPECT_EQ(shown(out[4]), shown(M({{"dialog", L({d2})}, {"extra", L({1, 2})}})));
}

TEST(ReadBvx, OrdersPlainClaimsThenProcessThenListsByFirstClaim) {
    const Value result = M({{"dialog", L({1, 2})},
                            {"call", L({M({{"n", 1}})})},
                            {"tool", "t"},
                            {"uuid", "u"},
                            {"process", L({entry("p1", created({"dialog[1]", "uuid", "call[0]"})),
                                           entry("p2", created({"dialog[0]", "tool"}))})}});
    const Value out = consolidate(result);
    ASSERT_EQ(out.size(), 5u) << shown(out);
    // Whole-key claims come first in claim order (uuid from p1, tool from p2), then process, then
    // list keys in the order of their first claim (dialog from p1 before call).
    const std::vector<std::string> members = {"uuid", "tool", "process", "dialog", "call"};
    EXPECT_EQ(keys_of(out[2]), members);
    EXPECT_EQ(keys_of(out[3]), members);
    // dialog[1] is claimed before dialog[0], so the stored list is [2, 1], and folding two
    // integers keeps the later one, 1.
    EXPECT_EQ(shown(out[2]["dialog"]), "list:[2, 1]");
    EXPECT_EQ(shown(out[3]["dialog"]), "int:1");
    EXPECT_EQ(shown(out[4]), "dict:{}");
}

TEST(ReadBvx, AnEmptyProcessListClaimsNothing) {
    const Value result = M({{"uuid", "u"}, {"process", L({})}, {"dialog", L({1})}});
    const Value out = consolidate(result);
    ASSERT_EQ(out.size(), 5u) << shown(out);
    // With no entries there are no verdicts, only process counts as claimed, and every other key
    // is left unclaimed.
    EXPECT_EQ(shown(out[1]), "list:[]");
    EXPECT_EQ(shown(out[2]), "dict:{'process': []}");
    EXPECT_EQ(shown(out[3]), "dict:{'process': []}");
    EXPECT_EQ(shown(out[4]), "dict:{'uuid': 'u', 'dialog': [1]}");
}

TEST(ReadBvx, AnElementClaimedTwiceLeavesItsNeighbours) {
    const Value result =
        M({{"process", L({entry("p1", created({"dialog[0]"})), entry("p2", created({"dialog[0]"}))})},
           {"dialog", L({"d0", "d1"})}});
    const Value out = consolidate(result);
    ASSERT_EQ(out.size(), 5u) << shown(out);
    // One element claimed twice is stored twice and d1 stays unclaimed, whereas a whole key
    // claimed twice is refused in the failure table.
    EXPECT_EQ(shown(out[2]["dialog"]), "list:['d0', 'd0']");
    EXPECT_EQ(shown(out[4]), "dict:{'dialog': ['d1']}");
}

TEST(ReadBvx, AWholeNumberIndexTextNamesItsElement) {
    const Value result =
        M({{"process", L({entry("p1", created({"dialog[ 1.0 ]"}))})}, {"dialog", L({"d0", "d1"})}});
    // The index text may carry spaces and a zero fraction, so " 1.0 " names element 1, while "0.5"
    // is refused.
    const Value out = consolidate(result);
    ASSERT_EQ(out.size(), 5u) << shown(out);
    EXPECT_EQ(shown(out[2]["dialog"]), "list:['d1']");
    EXPECT_EQ(shown(out[4]), "dict:{'dialog': ['d0']}");
}

struct FailureCase {
    const char* label;
    Value result;
};

// gtest prints a parameter through PrintTo, so a failing case shows its label.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class ReadBvxFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ReadBvxFailure, GivesTheFourElementForm) {
    const Value out = consolidate(GetParam().result);
    // Any refused layout gives four parts rather than five: false, no verdicts and two empty maps.
    EXPECT_EQ(shown(out), "list:[False, [], {}, {}]");
}

// An empty second gives a single entry; either way the result has uuid and a two-element dialog
// for the claims to name.
Value claiming(std::initializer_list<Value> first, std::initializer_list<Value> second = {}) {
    Value process = L({entry("p1", L(first))});
    if (second.size() > 0) process.push_back(entry("p2", L(second)));
    return M({{"uuid", "u"}, {"dialog", L({"d0", "d1"})}, {"process", process}});
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadBvxFailure,
    ::testing::Values(FailureCase{"plain name claimed twice", claiming({"uuid"}, {"uuid"})},
                      FailureCase{"plain name twice in one entry", claiming({"uuid", "uuid"})},
                      FailureCase{"unknown plain key", claiming({"call"})},
                      FailureCase{"unknown indexed key", claiming({"call[0]"})},
                      FailureCase{"indexed after a whole claim", claiming({"dialog"}, {"dialog[0]"})},
                      FailureCase{"whole claim after an indexed one", claiming({"dialog[0]"}, {"dialog"})},
                      FailureCase{"index past the end", claiming({"dialog[2]"})},
                      FailureCase{"negative index", claiming({"dialog[-1]"})},
                      FailureCase{"index not a number", claiming({"dialog[x]"})},
                      FailureCase{"index not whole", claiming({"dialog[0.5]"})},
                      FailureCase{"empty brackets", claiming({"dialog[]"})},
                      FailureCase{"index into a text", claiming({"uuid[0]"})},
                      FailureCase{"name not text", claiming({1})}, FailureCase{"no map", L({})},
                      FailureCase{"no process", M({{"uuid", "u"}})},
                      FailureCase{"process not a list", M({{"process", M({})}})},
                      FailureCase{"entry not a map", M({{"process", L({"p1"})}})},
                      FailureCase{"entry without created", M({{"process", L({M({{"uuid", "p1"}})})}})},
                      FailureCase{"created not a list",
                                  M({{"uuid", "u"}, {"process", L({M({{"created", "uuid"}})})}})}));

TEST(ReadBvx, ResultsShareNothingWithTheArgument) {
    const Value result = written_result();
    const std::string before = shown(result);
    const Value out = readbvx(result, false, "");
    // These writes go through a const Value, so any nested data shared with result would show the
    // change in it.
    out[3]["origin"]["filein"] = "changed";
    out[3]["dialog"].push_back(1);
    out[2]["process"][0]["created"].push_back("x");
    EXPECT_EQ(shown(result), before);
}

// ---- signature checks ----

// A call record as the pipeline hands it to the result writer.
Value call_record() {
    // Holds accented text, a float in exponent form and nested lists and maps, and all of these go
    // through writing, signing and reading back below.
    return M(
        {{"uuid", "5d0c6a8e-4a51-4f7e-9a43-0c1f7c2b9e11"},
         {"tool", "veltrosan"},
         {"project", ""},
         {"origin",
          M({{"filein", "/in/L01_A1_C2_2024-01-15.wav"}, {"numchannelsorig", 2}, {"durationorig", 61.5}})},
         {"main",
          M({{"date", "2024-01-15T00:00:00+00:00"}, {"line", "L01"}, {"agent", "A1"}, {"customer", "C2"}})},
         {"call", M({{"turns", 3}, {"trust", 87.25}, {"gain", 1.0}, {"tags", L({"long"})}})},
         {"speaker", M({{"SPEAKER_0000", M({{"turns", 3}, {"voiceprint", L({0.5, -0.25, 1e-05})}})}})},
         {"dialog", L({turn("t1", "Olá, ação"), turn("t2", "sim"), turn("t3", "até logo")})}});
}

veltrosan::pipeline::RecordedGroups recorded_groups() {
    return {M({{"min_speakers", 1}}),     M({{"dosignature", true}}), M({{"dotranscription", true}}),
            M({{"docorrection", false}}), M({{"correlation", 0.9}}),  M({{"model_size", "tiny"}}),
            M({{"beam_size", 5}})};
}

class SignedResult : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The keys are made once for the whole suite and shared by its tests; other_pub.pem is
        // from a separate pair, so signatures made with priv.pem must not verify against it.
        keys_ = new TempDir();
        const veltrosan::testing::PemKeys mine = veltrosan::testing::make_rsa_pems(2048, "pw");
        keys_->write("priv.pem", mine.pkcs8_encrypted);
        keys_->write("pub.pem", mine.spki);
        keys_->write("other_pub.pem", veltrosan::testing::make_rsa_pems(1024, "pw").spki);
    }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }

    static std::string key(const char* name) { return keys_->file(name); }

    // Writes the call record through the program's result writer; returns the file's path.
    std::string written_file(bool dosignature) {
        // Without a signature the keys stay default-constructed and are still passed to the
        // writer.
        veltrosan::pipeline::SigningKeys keys;
        if (dosignature) {
            keys.privatekey = veltrosan::crypto::getprivatekey(key("priv.pem"), "pw").key;
            keys.publickey = veltrosan::crypto::getpublickey(key("pub.pem")).key;
        }
        // The writer adds "_0.bvx" to this base name, as the return value assumes; dir_ is new for
        // each test, so files from different tests never meet.
        const std::string outfile = dir_.file("L01_A1_C2_2024-01-15");
        {
            CaptureStdout quiet;
            veltrosan::pipeline::writeresult(call_record(), recorded_groups(), "/in/call.wav", outfile,
                                             "brenvoll /in/call.wav /out", "brenvoll 0.1.1", dosignature,
                                             keys);
        }
        return outfile + "_0.bvx";
    }

    // The same, read back as consolidation reads result files.
    Value written(bool dosignature) { return loadbvx(written_file(dosignature)); }

    static Value checks(const Value& result, const char* public_key = "pub.pem") {
        // Checks on, with the key from the suite folder; returns only the verdict of each process
        // entry.
        const Value out = readbvx(result, true, key(public_key));
        EXPECT_EQ(out.size(), 5u) << shown(out);
        return out[1];
    }

    static TempDir* keys_;
    TempDir dir_;
};
TempDir* SignedResult::keys_ = nullptr;

TEST_F(SignedResult, VerifiesUntilAClaimedPartOrTheProcessEntryChanges) {
    const Value result = written(true);
    // With the pair's own public key the single entry verifies; with an unrelated key it does not.
    EXPECT_EQ(shown(checks(result)), "list:[True]");
    EXPECT_EQ(shown(checks(result, "other_pub.pem")), "list:[False]");

    struct Alteration {
        const char* label;
        void (*apply)(const Value& result);
    };
    // Each alteration touches a part the first entry claims or the entry itself; dialog[0] is the
    // list of turns, so [0][1] is its second turn, and 87.26 against 87.25 shows that a small
    // float change is enough.
    const Alteration alterations[] = {
        {"turn text", [](const Value& r) { r["dialog"][0][1]["text"] = "nao"; }},
        {"float figure", [](const Value& r) { r["call"][0]["trust"] = 87.26; }},
        {"integer figure", [](const Value& r) { r["call"][0]["turns"] = 4; }},
        {"whole value", [](const Value& r) { r["tool"] = "other"; }},
        {"process member", [](const Value& r) { r["process"][0]["command"] = "brenvoll /in/x.wav /out"; }},
        {"process config",
         [](const Value& r) { r["process"][0]["CONFIG"]["WHISPER_MODEL"]["model_size"] = "base"; }},
        {"signature removed", [](const Value& r) { r["process"][0].as_map().erase("signature"); }},
    };
    for (const Alteration& alteration : alterations) {
        // Each alteration starts from a fresh deep copy, so none carries over into the next.
        const Value altered = result.deepcopy();
        alteration.apply(altered);
        EXPECT_EQ(shown(checks(altered)), "list:[False]") << alteration.label;
    }
}

TEST_F(SignedResult, UnclaimedPartsAreOutsideTheSignature) {
    const Value result = written(true);
    // The new key and the second dialog element are claimed by no entry, so the signature still
    // verifies and both show up as unclaimed.
    result["notes"] = L({"added later"});
    result["dialog"].push_back(L({turn("t9", "extra")}));
    const Value out = readbvx(result, true, key("pub.pem"));
    ASSERT_EQ(out.size(), 5u) << shown(out);
    EXPECT_EQ(shown(out[1]), "list:[True]");
    EXPECT_EQ(shown(out[4]),
              shown(M({{"dialog", L({L({turn("t9", "extra")})})}, {"notes", L({"added later"})}})));
}

TEST_F(SignedResult, AnUnsignedEntryNeverVerifies) {
    // An entry without a signature gives false rather than a failure.
    EXPECT_EQ(shown(checks(written(false))), "list:[False]");
}

// A second process entry adds the difference of a later transcription as dialog[1], signed over its
// own entry and that element; the consolidated dialog is the later one.
TEST_F(SignedResult, ChecksEachLayerAndMergesTheDialog) {
    const Value result = written(true);
    const Value first = result["dialog"][0];
    const Value later = first.deepcopy();
    later[0]["text"] = "Olá, ações";
    later.as_list().erase(later.as_list().begin() + 1);
    later.push_back(turn("t4", "tchau"));
    // later edits the first turn's text, drops the second turn and adds t4; comparestruct returns
    // whether anything changed and the difference, which becomes dialog[1].
    const auto [changed, difference] = comparestruct(first, later);
    ASSERT_TRUE(changed);
    result["dialog"].push_back(difference);

    const Value layer = M({{"uuid", "p-2"}, {"operation", "retranscribe"}, {"created", L({"dialog[1]"})}});
    // The signed part is the entry without its signature under process, plus the element it claims
    // under its key; deepcopy keeps the signature set below out of it.
    const Value signed_part = M({{"process", layer.deepcopy()}, {"dialog", difference}});
    const auto key_load = veltrosan::crypto::getprivatekey(key("priv.pem"), "pw");
    ASSERT_TRUE(key_load.ok);
    layer["signature"] = veltrosan::crypto::signstruct(signed_part, key_load.key);
    result["process"].push_back(layer);

    const Value out = readbvx(result, true, key("pub.pem"));
    ASSERT_EQ(out.size(), 5u) << shown(out);
    EXPECT_EQ(shown(out[1]), "list:[True, True]");
    EXPECT_EQ(shown(out[2]["dialog"]), shown(L({first, difference})));
    // Folding dialog[0] with the difference rebuilds the later dialog.
    EXPECT_EQ(shown(out[3]["dialog"]), shown(later));
    EXPECT_EQ(shown(out[4]), "dict:{}");

    result["dialog"][1][0]["text"] = "Olá";
    // Altering the difference breaks only the second entry's verdict, since the first entry's
    // claims are untouched.
    EXPECT_EQ(shown(checks(result)), "list:[True, False]");
}

TEST_F(SignedResult, AMissingKeyFileEndsTheRunWhenThereIsAnEntryToCheck) {
    const Value result = written(false);
    const std::string missing = dir_.file("absent.pem");
    // failure_of turns the failexit into a thrown Failure, so its code and detail can be compared.
    const auto failure = failure_of([&] { readbvx(result, true, missing); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, 2);
    EXPECT_EQ(failure->detail, "Error, fail to read public key file " + missing + "!");

    const Value empty = M({{"uuid", "u"}, {"process", L({})}});
    // With no entry to check the key file is never read, so there is no failure and the usual five
    // parts come back.
    EXPECT_FALSE(failure_of([&] { EXPECT_EQ(readbvx(empty, true, missing).size(), 5u); }).has_value());
}

// A key met twice lets two readers see two results: the parse that keeps the last value verifies
// the signed "text" while one that keeps the first shows the planted one. Such a file is malformed.
TEST_F(SignedResult, AResultFileWithARepeatedKeyIsMalformed) {
    const std::string path = written_file(true);
    std::string text = read_text(path);
    // A second "text" key goes in front of the signed one, inside the same turn object.
    const std::size_t at = text.find("\"text\": \"Olá, ação\"");
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at, "\"text\": \"EVIL\", ");
    dir_.write("planted_0.bvx", text);

    const Value last_wins = veltrosan::json::parse(text);
    // json::parse keeps the last value of a repeated key, here the signed one, so the signature
    // still verifies.
    EXPECT_EQ(shown(checks(last_wins)), "list:[True]");
    EXPECT_EQ(last_wins["dialog"][0][0]["text"].as_text(), "Olá, ação");

    // loadbvx refuses the file with code 4 instead of picking either value.
    const auto failure = failure_of([&] { loadbvx(dir_.file("planted_0.bvx")); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, 4);
    EXPECT_EQ(failure->detail, "Error, Wrong BVX format! " + dir_.file("planted_0.bvx") +
                                   ": JSON object with the key \"text\" twice");
}

TEST_F(SignedResult, ResultFilesThatCannotBeLoaded) {
    // Keeping only the first 100 bytes of a valid file leaves its JSON unfinished.
    dir_.write("cut_0.bvx", read_text(written_file(false)).substr(0, 100));
    // These bytes are not valid UTF-8.
    dir_.write("latin_0.bvx", "{\"text\": \"a\xE7\xE3o\"}");
    // Should loadbvx open the FIFO after all, it reads a valid file instead of blocking the test.
    const veltrosan::testing::FifoWriter fifo(dir_.file("fifo_0.bvx"), read_text(written_file(false)));
    const struct {
        std::string name;
        int code;
        std::string detail;  // after the path
    } cases[] = {
        {"absent_0.bvx", 3, "Error, BVX File @ not found!"},
        {"fifo_0.bvx", 3, "Error, BVX File @ cannot be read: not a regular file"},
        {"", 3, "Error, BVX File @ cannot be read: Is a directory"},
        {"cut_0.bvx", 4, "Error, Wrong BVX format! @: JSON syntax: "},
        {"latin_0.bvx", 4, "Error, Wrong BVX format! @: JSON syntax: "},
    };
    for (const auto& c : cases) {
        // An empty name stands for the folder itself.
        const std::string path = c.name.empty() ? dir_.path() : dir_.file(c.name);
        std::string detail = c.detail;
        // The @ marks where the path goes in the expected detail.
        detail.replace(detail.find('@'), 1, path);
        const auto failure = failure_of([&] { loadbvx(path); });
        ASSERT_TRUE(failure.has_value()) << c.name;
        EXPECT_EQ(failure->code, c.code) << c.name;
        // Only the start is compared, since what follows comes from the parser or the system.
        EXPECT_EQ(failure->detail.substr(0, detail.size()), detail) << c.name;
    }
}

}  // namespace
