/*
 * Tests the result stage: maskrecordedgroups hides secret values in the recorded configuration
 * groups, writeresult turns the base record into a JSON result file with a processing record and
 * an optional signature, and processdate_text formats the processing time. The ResultFile fixture
 * generates RSA key files once for the suite in a shared folder and gives each test its own output
 * folder. Its run helper masks the groups and then writes, in that order, and returns what was
 * printed. signed_structure_of rebuilds the structure the signature covers, so that
 * crypto::verifystruct can check it. The file tests cover layout, signing with matching and
 * mismatched keys, replacing an earlier file or a symbolic link, failures that leave no partial
 * file, and paths that are not UTF-8.
 */
#include "pipeline/result.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "console/printplus.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "crypto/key_fixtures.hpp"
#include "support/process.hpp"

namespace veltrosan::pipeline {
namespace {

using testing::CaptureStdout;
using testing::TempDir;

const std::string kOperation = "brenvoll 0.1.1";
const std::string kCommand = "/usr/bin/brenvoll /in/L01_A1_C2_2024-01-15.wav /out";
const std::string kInfile = "/in/L01_A1_C2_2024-01-15.wav";

// A base record as the later stages read it; each call draws fresh uuids. The first dialog text
// holds non-ASCII characters, which the layout test looks for unescaped.
Value make_base() {
    return Value::map({
        {"uuid", uuid4()},
        {"tool", "veltrosan"},
        {"project", ""},
        {"origin", Value::map({{"filein", kInfile},
                               {"type", "WAV"},
                               {"numchannelsorig", 2},
                               {"samplerateorig", 8000},
                               {"volumeorig", 0.123},
                               {"durationorig", 61.5}})},
        {"main",
         Value::map(
             {{"date", "2024-01-15T00:00:00+00:00"}, {"line", "L01"}, {"agent", "A1"}, {"customer", "C2"}})},
        {"call", Value::map({{"channel", Value::map()},
                             {"turns", 2},
                             {"trust", 87.25},
                             {"gain", 1.0},
                             {"mainlanguage", "pt"},
                             {"tags", Value::list({"long"})}})},
        {"speaker",
         Value::map({{"SPEAKER_0000", Value::map({{"turns", 2},
                                                  {"uuid", uuid4()},
                                                  {"voiceprint", Value::list({0.5, -0.25, 1e-05})}})}})},
        {"dialog",
         Value::list({Value::map({{"uuid", uuid4()}, {"start", 0.0}, {"end", 1.5}, {"text", "Olá, ação"}}),
                      Value::map({{"uuid", uuid4()}, {"start", 1.5}, {"end", 3.25}, {"text", "sim\n"}})})},
    });
}

// Validated groups as the configuration stage leaves them, with secrets at the places that matter.
RecordedGroups make_groups() {
    // The groups fill RecordedGroups by position in this order: DIARIZATION, SIGNATURE,
    // LEVEL_NORMALIZE, OVERLAP_CORRECTION, MULTIPLE_CHANNEL, WHISPER_MODEL, WHISPER_TRANSCRIBE.
    // Key names vary in case (api_Token, Password), one key sits in a nested map, and the empty
    // privatekey_password must be masked too.
    return RecordedGroups{
        Value::map({{"hp_token", "hf_secret"}, {"min_speakers", 1}}),
        Value::map({{"dosignature", true},
                    {"publickey_file", "keys/pub.pem"},
                    {"privatekey_file", "keys/priv.pem"},
                    {"privatekey_password", ""}}),
        Value::map({{"dotranscription", true}, {"transcription_gain", 2.0}}),
        Value::map({{"docorrection", false}}),
        Value::map({{"correlation", 0.9}, {"api_Token", "mc-secret"}}),
        Value::map({{"device", "cpu"}, {"model_size", "tiny"}, {"compute_type", "int8"}}),
        Value::map(
            {{"beam_size", 5}, {"excludenotext", true}, {"provider", Value::map({{"Password", "nested"}})}}),
    };
}

// Reads the whole file in binary mode; a missing file gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The names in a folder as a set, so a test can prove that no stray or temporary file is left.
std::set<std::string> entries(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

std::vector<std::string> keys_of(const Value& map) { return map.as_map().keys(); }

// The signed structure rebuilt from a result file: the parts "created" names, and the processing
// record without its signature.
Value signed_structure_of(const Value& result) {
    // A deep copy, so erasing the signature leaves the parsed result intact.
    const Value process = result["process"][0].deepcopy();
    process.as_map().erase("signature");
    // The wrapped parts are unwrapped with [0], matching the names "created" lists, such as
    // "project[0]"; uuid, tool and origin are taken as written.
    return Value::map({{"process", process},
                       {"uuid", result["uuid"]},
                       {"tool", result["tool"]},
                       {"project", result["project"][0]},
                       {"origin", result["origin"]},
                       {"main", result["main"][0]},
                       {"call", result["call"][0]},
                       {"speaker", result["speaker"][0]},
                       {"dialog", result["dialog"][0]}});
}

class ResultFile : public ::testing::Test {
protected:
    // The keys are made once for the suite and shared through the static keys_dir_: a 2048-bit
    // pair whose private key is stored as encrypted PKCS#8, and an unrelated 1024-bit public key.
    static void SetUpTestSuite() {
        keys_dir_ = new TempDir();
        const testing::PemKeys mine = testing::make_rsa_pems(2048, "pw");
        const testing::PemKeys other = testing::make_rsa_pems(1024, "pw");
        keys_dir_->write("priv.pem", mine.pkcs8_encrypted);
        keys_dir_->write("pub.pem", mine.spki);
        keys_dir_->write("other_pub.pem", other.spki);
    }
    static void TearDownTestSuite() {
        delete keys_dir_;
        keys_dir_ = nullptr;
    }
    // Tests change the printplus verbosity, so each test ends by setting it back to 4.
    void TearDown() override { printplus(4); }

    static crypto::Key load_public(const std::string& name) {
        return crypto::getpublickey(keys_dir_->file(name)).key;
    }
    static crypto::Key load_private() { return crypto::getprivatekey(keys_dir_->file("priv.pem"), "pw").key; }

    // Runs the two stages at `verbosity` and returns what they printed.
    std::string run(const Value& base, const std::string& outfile, bool dosignature, const SigningKeys& keys,
                    int verbosity) {
        printplus(verbosity);
        CaptureStdout cap;
        const RecordedGroups groups = make_groups();
        // Masking runs before writeresult, so the file, and the signature over it, hold the masked
        // values.
        maskrecordedgroups(groups);
        writeresult(base, groups, kInfile, outfile, kCommand, kOperation, dosignature, keys);
        return cap.text();
    }

    static TempDir* keys_dir_;
    TempDir dir_;
};
TempDir* ResultFile::keys_dir_ = nullptr;

TEST_F(ResultFile, UnsignedLayoutAndRecords) {
    const Value base = make_base();
    const std::string outfile = dir_.file("callbase");
    // At verbosity 2 the stage prints its start line and its end line.
    EXPECT_EQ(run(base, outfile, false, {}, 2), "Saving Output File..\n..Output File saved\n");
    // Only the result file is left; no temporary file stays beside it.
    EXPECT_EQ(entries(dir_.path()), std::set<std::string>{"callbase_0.bvx"});

    const std::string text = slurp(outfile + "_0.bvx");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '}');
    EXPECT_NE(text.find("\"text\": \"Olá, ação\""), std::string::npos);  // raw UTF-8, not escaped
    const Value r = json::parse(text);
    // Dumping the parsed result reproduces the file byte for byte, so the file uses json::dump's
    // layout and keeps integers and floats apart.
    EXPECT_EQ(json::dump(r), text);  // the writer's own layout, indent 4, kinds kept
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"uuid", "tool", "origin", "process", "project", "main",
                                                    "call", "speaker", "dialog"}));
    EXPECT_EQ(r["uuid"].as_text(), base["uuid"].as_text());
    EXPECT_EQ(json::dump(r["origin"]), json::dump(base["origin"]));
    // Each of these parts is wrapped in a one-element list; uuid, tool and origin are not.
    for (const char* wrapped : {"process", "project", "main", "call", "speaker", "dialog"}) {
        ASSERT_TRUE(r[wrapped].is_list()) << wrapped;
        EXPECT_EQ(r[wrapped].size(), 1u) << wrapped;
    }
    EXPECT_EQ(json::dump(r["project"]), "[\n    \"\"\n]");
    EXPECT_EQ(keys_of(r["main"][0]), (std::vector<std::string>{"date", "line", "agent", "customer"}));
    EXPECT_EQ(json::dump(r["dialog"][0]), json::dump(base["dialog"]));

    const Value p = r["process"][0];
    EXPECT_EQ(keys_of(p), (std::vector<std::string>{"uuid", "operation", "command", "filein", "fileout",
                                                    "CONFIG", "processdate", "created"}));
    EXPECT_EQ(p["operation"].as_text(), "brenvoll 0.1.1");
    EXPECT_EQ(p["command"].as_text(), kCommand);
    EXPECT_EQ(p["filein"].as_text(), kInfile);
    EXPECT_EQ(p["fileout"].as_text(), outfile);
    const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(p["uuid"].as_text(), uuid_v4)) << p["uuid"].as_text();
    // The processing record gets its own uuid, distinct from the call's.
    EXPECT_NE(p["uuid"].as_text(), r["uuid"].as_text());
    // The processing time is in UTC, with six fractional digits only when they are present.
    EXPECT_TRUE(std::regex_match(p["processdate"].as_text(),
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?\+00:00)")))
        << p["processdate"].as_text();
    // created lists, in order, the base parts the signature covers, naming wrapped parts by their
    // [0] element.
    EXPECT_EQ(json::canonical(p["created"]),
              R"(["uuid","tool","project[0]","origin","main[0]","call[0]","speaker[0]","dialog[0]"])");

    const Value config = p["CONFIG"];
    EXPECT_EQ(keys_of(config),
              (std::vector<std::string>{"DIARIZATION", "SIGNATURE", "LEVEL_NORMALIZE", "OVERLAP_CORRECTION",
                                        "MULTIPLE_CHANNEL", "WHISPER_MODEL", "WHISPER_TRANSCRIBE"}));
    // Every recorded group is masked, MULTIPLE_CHANNEL and nested maps included; the rest stays.
    const std::string masked = "+++++SCRAMBLED+++++";
    EXPECT_EQ(config["DIARIZATION"]["hp_token"].as_text(), masked);
    EXPECT_EQ(config["SIGNATURE"]["privatekey_password"].as_text(), masked);  // also when empty
    EXPECT_EQ(config["SIGNATURE"]["privatekey_file"].as_text(), "keys/priv.pem");
    EXPECT_EQ(config["SIGNATURE"]["publickey_file"].as_text(), "keys/pub.pem");
    EXPECT_TRUE(config["SIGNATURE"]["dosignature"].as_bool());
    EXPECT_EQ(config["MULTIPLE_CHANNEL"]["api_Token"].as_text(), masked);
    EXPECT_EQ(config["WHISPER_TRANSCRIBE"]["provider"]["Password"].as_text(), masked);
    EXPECT_TRUE(config["WHISPER_TRANSCRIBE"]["excludenotext"].as_bool());
    // transcription_gain 2.0 stays a float after masking.
    EXPECT_TRUE(config["LEVEL_NORMALIZE"]["transcription_gain"].is_float());
    // Neither secret text appears anywhere in the file.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("nested"), std::string::npos);

    // Below verbosity 2 the stage is silent.
    EXPECT_EQ(run(make_base(), outfile, false, {}, 1), "");
}

TEST_F(ResultFile, SignedResultReadsBackAndVerifies) {
    const std::string outfile = dir_.file("signed");
    // At verbosity 1 only the signing line prints.
    EXPECT_EQ(run(make_base(), outfile, true, {load_private(), load_public("pub.pem")}, 1),
              "    Sucessfull signed data\n");
    const Value r = json::parse(slurp(outfile + "_0.bvx"));
    const Value p = r["process"][0];
    ASSERT_EQ(keys_of(p).size(), 9u);
    EXPECT_EQ(keys_of(p).back(), "signature");
    const std::string signature = p["signature"].as_text();
    // 344 characters is the padded base64 length of 256 bytes, the signature size of a 2048-bit
    // RSA key: 256 bytes need 86 groups of four characters.
    EXPECT_EQ(signature.size(), 344u);
    EXPECT_TRUE(crypto::verifystruct(signed_structure_of(r), signature, load_public("pub.pem")));
    // The unrelated 1024-bit public key must reject the signature.
    EXPECT_FALSE(crypto::verifystruct(signed_structure_of(r), signature, load_public("other_pub.pem")));

    // The signature covers the masked configuration and the call's records.
    Value tampered = signed_structure_of(r);
    // Changing one masked configuration value breaks verification, so CONFIG lies inside the
    // signed structure.
    tampered["process"]["CONFIG"]["DIARIZATION"]["min_speakers"] = 2;
    EXPECT_FALSE(crypto::verifystruct(tampered, signature, load_public("pub.pem")));
}

TEST_F(ResultFile, MismatchedKeyPairWarnsAndStillWrites) {
    const std::string outfile = dir_.file("mismatch");
    // The given public key doesn't match the private one: a warning prints, and the file is still
    // written.
    EXPECT_EQ(run(make_base(), outfile, true, {load_private(), load_public("other_pub.pem")}, 2),
              "Saving Output File..\n    Warning, Unsucessfull signed data\n..Output File saved\n");
    const Value r = json::parse(slurp(outfile + "_0.bvx"));
    const std::string signature = r["process"][0]["signature"].as_text();
    // The signature is made with the private key, so it verifies against that key's own public
    // half; only the check against the given public key failed.
    EXPECT_TRUE(crypto::verifystruct(signed_structure_of(r), signature, load_public("pub.pem")));
}

TEST_F(ResultFile, ReplacesEarlierFilesAndNeverFollowsALink) {
    const std::string outfile = dir_.file("call");
    // An earlier result with the same name must be replaced.
    dir_.write("call_0.bvx", "earlier");
    run(make_base(), outfile, false, {}, 0);
    EXPECT_EQ(slurp(outfile + "_0.bvx").front(), '{');

    // A symbolic link planted under the result's name is replaced; its target keeps its content.
    dir_.write("victim.txt", "keep");
    const std::string linked = dir_.file("linked");
    ASSERT_EQ(::symlink(dir_.file("victim.txt").c_str(), (linked + "_0.bvx").c_str()), 0);
    run(make_base(), linked, false, {}, 0);
    EXPECT_EQ(slurp(dir_.file("victim.txt")), "keep");
    struct stat st {};
    ASSERT_EQ(::lstat((linked + "_0.bvx").c_str(), &st), 0);
    // lstat does not follow links, so a regular file here proves that the link itself was
    // replaced.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Nothing else is left: no temporary files and no extra results.
    EXPECT_EQ(entries(dir_.path()), (std::set<std::string>{"call_0.bvx", "linked_0.bvx", "victim.txt"}));
}

TEST_F(ResultFile, FailuresLeaveNoPartialFile) {
    // A folder that does not exist: nothing is created.
    EXPECT_THROW(run(make_base(), dir_.file("missing/call"), false, {}, 0), std::runtime_error);

    // A directory where the file should go: it stays, and no temporary file is left beside it.
    ASSERT_TRUE(std::filesystem::create_directory(dir_.file("dir_0.bvx")));
    EXPECT_THROW(run(make_base(), dir_.file("dir"), false, {}, 0), std::runtime_error);
    // The directory is still empty, so nothing was written into it.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.file("dir_0.bvx")));

    // A write that fails half way (the file-size limit of a child process): the earlier result
    // stays as it was and nothing else is left. The failure names the result file the user looks
    // for, not the temporary file it was being written to, which is gone.
    dir_.write("call_0.bvx", "earlier");
    const Value base = make_base();
    const std::string outfile = dir_.file("call");
    // Silenced before the fork, so the child prints nothing into the test's output.
    printplus(0);
    // The child sends the failure text back through this pipe.
    int message[2];
    ASSERT_EQ(::pipe(message), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(message[0]);
        // Files the child writes may not grow past 1024 bytes, which is less than a result from
        // this base needs.
        const rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // Ignoring SIGXFSZ makes the oversized write fail with EFBIG, whose message is "File too
        // large", instead of ending the child.
        std::signal(SIGXFSZ, SIG_IGN);
        // Exit codes: 0 when writeresult didn't throw, 3 when the runtime_error text was sent
        // whole, 5 when that send fell short, and 4 for any other exception.
        int code = 0;
        try {
            const RecordedGroups groups = make_groups();
            writeresult(base, groups, kInfile, outfile, kCommand, kOperation, false, {});
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            code = ::write(message[1], what.data(), what.size()) == static_cast<ssize_t>(what.size()) ? 3 : 5;
        } catch (...) {
            code = 4;
        }
        ::_exit(code);
    }
    ::close(message[1]);
    std::string what;
    char chunk[256];
    for (ssize_t n; (n = ::read(message[0], chunk, sizeof chunk)) > 0;)
        what.append(chunk, static_cast<std::size_t>(n));
    ::close(message[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(what, "cannot write " + outfile + "_0.bvx: File too large");
    EXPECT_EQ(slurp(outfile + "_0.bvx"), "earlier");
    // Only the earlier result and the directory from the previous step remain.
    EXPECT_EQ(entries(dir_.path()), (std::set<std::string>{"call_0.bvx", "dir_0.bvx"}));
}

// Paths may hold any bytes: the file keeps them in its name, beside its input, and the record
// holds them as text, each byte that is not part of valid UTF-8 as U+FFFD.
TEST_F(ResultFile, PathsThatAreNoUtf8KeepTheirBytesInTheFileNameAndBecomeTextInTheRecord) {
    const std::string outfile = dir_.file("L01_Jos\xE9_C\xFF\xFE");
    const std::string infile = "/in/L01_Jos\xE9_C\xFF\xFE.wav";
    const RecordedGroups groups = make_groups();
    printplus(0);
    writeresult(make_base(), groups, infile, outfile, kCommand, kOperation, false, {});
    // The file name keeps the same bytes, unchanged.
    EXPECT_EQ(entries(dir_.path()), std::set<std::string>{"L01_Jos\xE9_C\xFF\xFE_0.bvx"});
    const Value p = json::parse(slurp(outfile + "_0.bvx"))["process"][0];
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(p["filein"].as_text(), "/in/L01_Jos" + r + "_C" + r + r + ".wav");
    EXPECT_EQ(p["fileout"].as_text(), dir_.file("L01_Jos" + r + "_C" + r + r));
}

// Microseconds are shown only when nonzero, and they are cut, not rounded: 999999 µs plus 999 ns
// gives .999999, and 999 ns alone gives no fraction. Times before the epoch count down, so one
// microsecond before it gives .999999 on the previous day.
TEST(ProcessDate, UtcWithMicrosecondsUnlessZero) {
    using namespace std::chrono;
    const sys_days day = 2024y / 1 / 5;
    const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
        {day + 3h + 4min + 5s + 6us, "2024-01-05 03:04:05.000006+00:00"},
        {day + 23h + 59min + 59s + 999999us + 999ns, "2024-01-05 23:59:59.999999+00:00"},
        {day + 3h + 4min + 5s, "2024-01-05 03:04:05+00:00"},
        {day + 3h + 4min + 5s + 999ns, "2024-01-05 03:04:05+00:00"},
        {system_clock::time_point{}, "1970-01-01 00:00:00+00:00"},
        {system_clock::time_point{} - 1us, "1969-12-31 23:59:59.999999+00:00"},
    };
    for (const auto& [when, text] : cases) EXPECT_EQ(processdate_text(when), text);
}

}  // namespace
}  // namespace veltrosan::pipeline
