// Whole calls through the brenvoll program with generated models and audio.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "crypto/crypto.hpp"
#include "crypto/key_fixtures.hpp"
#include "e2e/e2e_helpers.hpp"
#include "tools/consolidate.hpp"

using namespace e2e;
using veltrosan::Value;
using veltrosan::testing::ProcessResult;

namespace {

// Turns of channel 1 are heard again in German; every record gets a tag.
const std::string kRedoAndPrompt =
    "WHISPER_PROMPT:\n"
    "  style: 'A support call.'\n"
    "WHISPER_REDO:\n"
    "  redo: true\n"
    "  condition: '1'\n"
    "  $condition: 'de $dialog.[my].channel 1 =='\n";
const std::string kTags =
    "reset: false\n"
    "TAG_CALL:\n"
    "  dotag: true\n"
    "  $turns: '$call.turns'\n"
    "TAG_SPEAKER:\n"
    "  dotag: true\n"
    "  $long: '$speaker.[my].duration 2 >'\n"
    "TAG_DIALOG:\n"
    "  dotag: true\n"
    "  $lang: '$dialog.[my].language'\n";

std::string pipeline_driver() { return veltrosan::testing::driver_path("pipeline_driver"); }

// The named program in a folder of PATH, or an empty text.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

bool contains_nan(const std::string& text) {
    return text.find("NaN") != std::string::npos || text.find("Infinity") != std::string::npos;
}

}  // namespace

TEST(Pipeline, GeneratedCallMatchesTheGoldenResult) {
    Workspace ws(config_yaml(standin_models(), kRedoAndPrompt), kTags);
    const std::string call = ws.add_call(kCall, two_speaker_call());
    const ProcessResult r = ws.run({call, "out", "-t", "UTC", "-p", "7", "-v", "2"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // Only the result, renamed into place: no temporary file stays behind.
    EXPECT_EQ(ws.files("out"), std::vector<std::string>{"L01_A1234_C5678_2024-01-15T00:00:00+00:00_0.bvx"});

    // The console shows the stages in their order; the processor count is the machine's.
    std::string console = r.out;
    const std::string threads = "CPU Threads: 1.0 of ";
    const std::size_t count = console.find(threads) + threads.size();
    console.replace(count, console.find('\n', count) - count, "<cpus>");
    EXPECT_EQ(against_golden("two_speaker_call.console", console), "");

    const Value result = read_json(ws.dir.file(kResult));
    const Value shown = masked(result);
    shown.at("process")[0].at("CONFIG").at("WHISPER_MODEL").as_map().set("download_root", "<models>");
    EXPECT_EQ(against_golden("two_speaker_call.bvx", veltrosan::json::dump(shown)), "");

    // What the golden file shows, spelled out: the redo rewrote the turns of channel 1 only, and
    // the call and every turn carry the same identifiers in base and result.
    const Value& dialog = result.at("dialog")[0];
    ASSERT_EQ(dialog.size(), 4u);
    for (const Value& entry : dialog.as_list()) {
        EXPECT_EQ(entry.contains("forcelanguage"), entry.at("channel") == Value(1)) << entry.repr();
    }
    EXPECT_NE(result.at("uuid"), result.at("process")[0].at("uuid"));
}

TEST(Pipeline, CallTranscribedSideBySideEqualsOnePieceAtATime) {
    // The only difference between the runs is the number of transcriptions side by side, which the
    // result records among the speech model's settings.
    auto run = [](int workers) {
        Workspace ws(config_yaml(standin_models(), "  num_workers: " + std::to_string(workers) + "\n" + kRedoAndPrompt),
                     kTags);
        const std::string call = ws.add_call(kCall, turn_taking_call(14));
        const ProcessResult r = ws.run({call, "out", "-t", "UTC", "-v", "3"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        Value result = masked(read_json(ws.dir.file(kResult)));
        Value& model = result.at("process")[0].at("CONFIG").at("WHISPER_MODEL");
        EXPECT_EQ(model.at("num_workers"), Value(workers));
        model.as_map().erase("num_workers");
        return std::pair{r.out, veltrosan::json::dump(result)};
    };
    const auto [console, result] = run(1);
    EXPECT_NE(result.find("\"dialog\""), std::string::npos);
    for (int workers : {3, 8}) {
        const auto [many_console, many_result] = run(workers);
        EXPECT_EQ(many_console, console) << workers;
        EXPECT_EQ(many_result, result) << workers;
    }
}

TEST(Pipeline, SignedResultVerifies) {
    Workspace ws(config_yaml(standin_models(), kSigningConfig));
    add_signing_keys(ws);
    const std::string call = ws.add_call(kCall, two_speaker_call());
    const ProcessResult r = ws.run({call, "out", "-t", "UTC", "-v", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("    Sucessfull signed data\n"), std::string::npos) << r.out;

    const Value result = read_json(ws.dir.file(kResult));
    const Value process = result.at("process")[0].deepcopy();
    EXPECT_EQ(process.as_map().keys().back(), "signature");
    EXPECT_EQ(process.at("CONFIG").at("SIGNATURE").at("privatekey_password"), Value("+++++SCRAMBLED+++++"));
    const std::string signature = process.at("signature").as_text();
    process.as_map().erase("signature");
    // The signed structure rebuilt from the file: the items `created` names, unwrapped.
    Value signed_part = Value::map({{"process", process},
                                    {"uuid", result.at("uuid")},
                                    {"tool", result.at("tool")},
                                    {"project", result.at("project")[0]},
                                    {"origin", result.at("origin")},
                                    {"main", result.at("main")[0]},
                                    {"call", result.at("call")[0]},
                                    {"speaker", result.at("speaker")[0]},
                                    {"dialog", result.at("dialog")[0]}});
    const veltrosan::crypto::KeyLoad pub = veltrosan::crypto::getpublickey(ws.dir.file("pub.pem"));
    ASSERT_TRUE(pub.ok);
    EXPECT_TRUE(veltrosan::crypto::verifystruct(signed_part, signature, pub.key));
    signed_part.at("dialog")[0].as_map().set("text", "changed");
    EXPECT_FALSE(veltrosan::crypto::verifystruct(signed_part, signature, pub.key));
}

// Keys the program cannot sign or check with end the run as a damaged key does, while the
// configuration is read: before the speech model or the audio is loaded, and with no result.
TEST(Pipeline, SigningKeysOfAnotherTypeEndTheRunBeforeAnyModelOrAudio) {
    using veltrosan::testing::PemKeys;
    const PemKeys rsa = veltrosan::testing::make_rsa_pems(1024, "pw");
    const auto [ec_private, ec_public] = veltrosan::testing::make_ec_pems("pw");
    const auto [ed_private, ed_public] = veltrosan::testing::make_ed25519_pems("pw");
    const auto [pss_private, pss_public] =
        veltrosan::testing::make_rsa_pss_pems(1024, {"SHA512", "SHA512", -1}, "pw");
    const std::string restricted =
        " holds an RSA-PSS key restricted to other signatures than RSA-PSS with SHA-256, MGF1-SHA-256 and "
        "the maximum salt!";
    const struct {
        const char* what;
        std::string public_pem;
        std::string private_pem;
        std::string detail;
    } cases[] = {
        {"EC private key", rsa.spki, ec_private,
         "Error, Private Key File priv.pem holds a key of type EC (prime256v1), not RSA!"},
        {"Ed25519 private key", rsa.spki, ed_private,
         "Error, Private Key File priv.pem holds a key of type ED25519, not RSA!"},
        {"RSA-PSS private key for SHA-512", rsa.spki, pss_private,
         "Error, Private Key File priv.pem" + restricted},
        {"EC public key", ec_public, rsa.pkcs8_encrypted,
         "Error, Public Key File pub.pem holds a key of type EC (prime256v1), not RSA!"},
        {"Ed25519 public key", ed_public, rsa.pkcs8_encrypted,
         "Error, Public Key File pub.pem holds a key of type ED25519, not RSA!"},
        {"RSA-PSS public key for SHA-512", pss_public, rsa.pkcs8_encrypted,
         "Error, Public Key File pub.pem" + restricted},
    };
    Workspace ws(config_yaml(standin_models(), kSigningConfig));
    const std::string call = ws.add_call(kCall, two_speaker_call());
    for (const auto& c : cases) {
        ws.dir.write("pub.pem", c.public_pem);
        ws.dir.write("priv.pem", c.private_pem);
        const ProcessResult r = ws.run({call, "out", "-t", "UTC", "-v", "2"});
        EXPECT_EQ(r.status, 2) << c.what << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("Error 2: Config File Read Error\nDetails:  " + c.detail + "\n"),
                  std::string::npos)
            << c.what << "\n"
            << r.out;
        EXPECT_EQ(r.err, "") << c.what;
        for (const char* stage : {"Loading Transcription Model..", "Loading Audio File.."}) {
            EXPECT_EQ(r.out.find(stage), std::string::npos) << c.what << "\n" << r.out;
        }
        EXPECT_TRUE(ws.files("out").empty()) << c.what;
    }
}

// RSA-PSS keys as `openssl genpkey` makes them: signed with where their restrictions allow the
// signature, and the result verifies with the public key; refused before the work where they do not.
TEST(Pipeline, RsaPssKeysFromTheOpensslCommandSignWhereTheirRestrictionsAllow) {
    const std::string openssl = find_program("openssl");
    if (openssl.empty()) GTEST_SKIP() << "the openssl command is not installed";
    const struct {
        const char* what;
        std::vector<std::string> options;
        bool signs;
    } cases[] = {
        {"no restrictions", {}, true},
        {"SHA-256, MGF1-SHA-256, salt 32",
         {"rsa_pss_keygen_md:sha256", "rsa_pss_keygen_mgf1_md:sha256", "rsa_pss_keygen_saltlen:32"},
         true},
        // The largest salt of a 1024-bit key is 128 - 32 - 2 = 94 octets; the command also makes keys
        // whose least salt is beyond it.
        {"SHA-256, MGF1-SHA-256, salt 94",
         {"rsa_pss_keygen_md:sha256", "rsa_pss_keygen_mgf1_md:sha256", "rsa_pss_keygen_saltlen:94"},
         true},
        {"SHA-256, MGF1-SHA-256, salt 95",
         {"rsa_pss_keygen_md:sha256", "rsa_pss_keygen_mgf1_md:sha256", "rsa_pss_keygen_saltlen:95"},
         false},
        {"SHA-256, MGF1-SHA-256, salt 96",
         {"rsa_pss_keygen_md:sha256", "rsa_pss_keygen_mgf1_md:sha256", "rsa_pss_keygen_saltlen:96"},
         false},
        {"SHA-256 with the default MGF1-SHA-1", {"rsa_pss_keygen_md:sha256"}, false},
        {"SHA-384", {"rsa_pss_keygen_md:sha384", "rsa_pss_keygen_mgf1_md:sha384"}, false},
    };
    Workspace ws(config_yaml(standin_models(), kSigningConfig));
    const std::string call = ws.add_call(kCall, two_speaker_call());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(ws.dir.file("priv.pem"));
        std::vector<std::string> genpkey = {openssl,   "genpkey",  "-algorithm",
                                            "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:1024"};
        for (const std::string& option : c.options) {
            genpkey.push_back("-pkeyopt");
            genpkey.push_back(option);
        }
        for (const char* arg : {"-aes-256-cbc", "-pass", "pass:pw", "-out"}) genpkey.push_back(arg);
        genpkey.push_back(ws.dir.file("priv.pem"));
        ASSERT_EQ(veltrosan::testing::run_process(genpkey).status, 0);
        ASSERT_EQ(veltrosan::testing::run_process({openssl, "pkey", "-in", ws.dir.file("priv.pem"), "-passin",
                                                   "pass:pw", "-pubout", "-out", ws.dir.file("pub.pem")})
                      .status,
                  0);
        std::filesystem::permissions(ws.dir.file("priv.pem"), std::filesystem::perms::owner_read);

        const ProcessResult r = ws.run({call, "out", "-t", "UTC", "-v", "2"});
        if (!c.signs) {
            EXPECT_EQ(r.status, 2) << r.out << r.err;
            // The public key is read first, and is as restricted as its private half.
            EXPECT_NE(r.out.find("Details:  Error, Public Key File pub.pem holds an RSA-PSS key restricted"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(r.out.find("Loading Audio File.."), std::string::npos) << r.out;
            EXPECT_TRUE(ws.files("out").empty());
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("    Sucessfull signed data\n"), std::string::npos) << r.out;
        const Value checked =
            veltrosan::tools::readbvx(read_json(ws.dir.file(kResult)), true, ws.dir.file("pub.pem"));
        EXPECT_EQ(checked[0], Value(true));
        EXPECT_EQ(checked[1], Value::list({true}));
        std::filesystem::remove(ws.dir.file(kResult));
    }
}

TEST(Pipeline, EveryCallReadsItsConfigurationAgain) {
    Workspace ws(config_yaml(standin_models()));
    ws.dir.write("next.yaml", config_yaml(standin_models(),
                                          "LEVEL_NORMALIZE:\n  pre_peak: 0.35\n"
                                          "WHISPER_PROMPT:\n  style: 'Changed.'\n"));
    ws.add_call("L01_A1_C1_2024-01-15.wav", two_speaker_call());
    ws.add_call("L01_A2_C2_2024-01-16.wav", two_speaker_call());
    const ProcessResult r =
        ws.run({"calls", "out", "-t", "UTC", "-v", "1"},
               {"VELTROSAN_TEST_NEXT_CONFIG=" + ws.dir.file("next.yaml")}, pipeline_driver());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> names = ws.files("out");
    ASSERT_EQ(names.size(), 2u);

    // The directory decides which file comes first; the first keeps the original settings.
    std::vector<Value> results = {read_json(ws.dir.file("out/" + names[0])),
                                  read_json(ws.dir.file("out/" + names[1]))};
    auto pre_peak = [](const Value& result) {
        return result.at("process")[0].at("CONFIG").at("LEVEL_NORMALIZE").at("pre_peak").number();
    };
    if (pre_peak(results[0]) != 0.7) std::swap(results[0], results[1]);
    EXPECT_EQ(pre_peak(results[0]), 0.7);
    EXPECT_EQ(pre_peak(results[1]), 0.35);
    const Value& first_gains = results[0].at("call")[0].at("gaincorr");
    const Value& second_gains = results[1].at("call")[0].at("gaincorr");
    EXPECT_NEAR(second_gains.at("0").number(), first_gains.at("0").number() / 2, 0.001) << first_gains.repr();
    EXPECT_EQ(results[0].at("dialog")[0][0].at("initial_prompt"), Value(""));
    EXPECT_EQ(results[1].at("dialog")[0][0].at("initial_prompt"), Value("Changed. "));
}

TEST(Pipeline, FailureInTheSecondOfThreeFilesKeepsOnlyTheFirstResult) {
    Workspace ws(config_yaml(standin_models()));
    // From the second call on, the redo asks the speech model for a language it has no code for: a
    // failure after the call's whole audio work and transcription.
    ws.dir.write("next.yaml", config_yaml(standin_models(),
                                          "WHISPER_REDO:\n  redo: true\n  condition: '1'\n"
                                          "  $condition: 'xx $dialog.[my].channel 1 =='\n"));
    for (const char* name :
         {"L01_A1_C1_2024-01-15.wav", "L01_A2_C2_2024-01-16.wav", "L01_A3_C3_2024-01-17.wav"}) {
        ws.add_call(name, two_speaker_call());
    }
    std::filesystem::create_directory(ws.dir.file("done"));
    const ProcessResult r =
        ws.run({"calls", "out", "-t", "UTC", "-e", "done", "-v", "2"},
               {"VELTROSAN_TEST_NEXT_CONFIG=" + ws.dir.file("next.yaml")}, pipeline_driver());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err,
              "brenvoll: unexpected failure: std::invalid_argument: 'xx' is not a language code of this "
              "Whisper model\n");
    // It failed in the redo of the second call.
    const std::size_t second =
        r.out.find("Loading Veltrosan.yaml Config File..", r.out.find("..Output File saved"));
    ASSERT_NE(second, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Starting Redo Process..", second), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Saving Output File..", second), std::string::npos) << r.out;

    // One result and one moved file, of the same call; the other two stay where they were.
    const std::vector<std::string> results = ws.files("out");
    const std::vector<std::string> moved = ws.files("done");
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(results[0].substr(0, 9), moved[0].substr(0, 9));
    EXPECT_EQ(ws.files("calls").size(), 2u);
}

// The speech model reads these options only when it is loaded or transcribes; one it would refuse
// ends the run as it would there, but while the configuration is read, before the model is loaded
// and the audio worked on. What only the loaded model can judge (its language codes) ends the run
// once it has loaded, still before the audio.
TEST(Pipeline, SpeechOptionsTheModelWouldRefuseEndTheRunBeforeAnyAudioWork) {
    const std::string finite = " must be a finite number";
    const std::string token_ids = "the transcription option 'suppress_tokens' must be a list of token ids";
    const std::string initial_timestamp =
        "the transcription option 'max_initial_timestamp' must be a number of seconds from 0 to 30";
    const std::string hypotheses = " must be an integer from 1 to 16";
    const struct {
        std::string groups;
        std::string message;
        bool model_loads = false;
    } cases[] = {
        {"WHISPER_TRANSCRIBE:\n  temperature: .nan\n", "the transcription option 'temperature'" + finite},
        {"WHISPER_TRANSCRIBE:\n  temperature: [0.0, 0.2, .nan]\n",
         "the transcription option 'temperature'" + finite},
        {"WHISPER_TRANSCRIBE:\n  patience: .inf\n", "the transcription option 'patience'" + finite},
        {"WHISPER_TRANSCRIBE:\n  length_penalty: -.inf\n",
         "the transcription option 'length_penalty'" + finite},
        {"WHISPER_TRANSCRIBE:\n  compression_ratio_threshold: .nan\n",
         "the transcription option 'compression_ratio_threshold'" + finite},
        {"WHISPER_TRANSCRIBE:\n  log_prob_threshold: -.inf\n",
         "the transcription option 'log_prob_threshold'" + finite},
        {"WHISPER_TRANSCRIBE:\n  no_speech_threshold: .nan\n",
         "the transcription option 'no_speech_threshold'" + finite},
        {"WHISPER_TRANSCRIBE:\n  suppress_tokens: [.nan]\n", token_ids},
        {"WHISPER_TRANSCRIBE:\n  suppress_tokens: [-1, .inf]\n", token_ids},
        {"WHISPER_TRANSCRIBE:\n  suppress_tokens: [1.5]\n", token_ids},
        {"WHISPER_TRANSCRIBE:\n  foo: 1\n", "unknown transcription option 'foo'"},
        {"WHISPER_TRANSCRIBE:\n  vad_filter: true\n",
         "the transcription option 'vad_filter' must be false (there is no voice-activity filter)"},
        // Numbers that decoding turns into time steps and counts, outside what it can hold.
        {"WHISPER_TRANSCRIBE:\n  max_initial_timestamp: 43000000.0\n", initial_timestamp},
        {"WHISPER_TRANSCRIBE:\n  max_initial_timestamp: 1.0e+300\n", initial_timestamp},
        {"WHISPER_TRANSCRIBE:\n  max_initial_timestamp: -1.0\n", initial_timestamp},
        {"WHISPER_TRANSCRIBE:\n  patience: 4.0e+18\n",
         "the transcription option 'patience' must be above 0 and at most 448"},
        {"WHISPER_TRANSCRIBE:\n  beam_size: 100000\n", "the transcription option 'beam_size'" + hypotheses},
        {"WHISPER_TRANSCRIBE:\n  beam_size: 2147483647\n",
         "the transcription option 'beam_size'" + hypotheses},
        {"WHISPER_TRANSCRIBE:\n  best_of: 2147483647\n  temperature: 0.5\n",
         "the transcription option 'best_of'" + hypotheses},
        {"WHISPER_TRANSCRIBE:\n  task: translat\n",
         "the transcription option 'task' must be transcribe or translate"},
        {"WHISPER_TRANSCRIBE:\n  without_timestamps: 1\n",
         "the transcription option 'without_timestamps' must be true or false"},
        // The group's schema makes a text of the number; the model knows no such language.
        {"WHISPER_TRANSCRIBE:\n  language: 5\n", "'5' is not a language code of this Whisper model", true},
        {"WHISPER_TRANSCRIBE:\n  language: xx\n", "'xx' is not a language code of this Whisper model", true},
        // Goes on with the WHISPER_MODEL group that the configuration ends with.
        {"  num_workers: .inf\n", "the Whisper model option 'num_workers' must be an integer of at least 1"},
    };
    for (const auto& c : cases) {
        Workspace ws(config_yaml(standin_models(), c.groups));
        const std::string call = ws.add_call(kCall, two_speaker_call());
        const ProcessResult r = ws.run({call, "out", "-t", "UTC", "-v", "2"});
        EXPECT_EQ(r.status, 1) << c.groups << r.out << r.err;
        EXPECT_EQ(r.err, "brenvoll: unexpected failure: std::invalid_argument: " + c.message + "\n")
            << c.groups;
        EXPECT_EQ(r.out.find("Loading Transcription Model..") != std::string::npos, c.model_loads)
            << c.groups << r.out;
        for (const char* stage : {"Loading Audio File..", "Starting Transcription.."}) {
            EXPECT_EQ(r.out.find(stage), std::string::npos) << c.groups << r.out;
        }
        EXPECT_TRUE(ws.files("out").empty()) << c.groups;
    }
}

// Configurations written for front ends with a voice-activity filter switch it off: that asks for
// what the program does anyway.
TEST(Pipeline, VadFilterOffGivesTheResultOfACallWithoutIt) {
    auto run = [](const std::string& transcribe) {
        Workspace ws(config_yaml(standin_models(), transcribe));
        const std::string call = ws.add_call(kCall, two_speaker_call());
        const ProcessResult r = ws.run({call, "out", "-t", "UTC", "-v", "1"});
        EXPECT_EQ(r.status, 0) << transcribe << r.out << r.err;
        return masked(read_json(ws.dir.file(kResult)));
    };
    const Value plain = run("");
    const Value off = run("WHISPER_TRANSCRIBE:\n  vad_filter: false\n");
    EXPECT_EQ(off.at("process")[0].at("CONFIG").at("WHISPER_TRANSCRIBE").at("vad_filter"), Value(false));
    ASSERT_GT(plain.at("dialog")[0].size(), 0u);
    EXPECT_EQ(veltrosan::json::dump(off.at("dialog")), veltrosan::json::dump(plain.at("dialog")));
    EXPECT_EQ(veltrosan::json::dump(off.at("call")), veltrosan::json::dump(plain.at("call")));
}

// The redo evaluates its equations after all the audio work; what their words alone decide ends the
// run while the configuration is read, with the evaluation's own code and message.
TEST(Pipeline, RedoEquationsThatCannotBeReadEndTheRunBeforeAnyAudioWork) {
    const std::string redo = "WHISPER_REDO:\n  redo: true\n";
    const struct {
        std::string group;
        int status;
        std::string out;  // the failure's lines on standard output, or empty
        std::string err;
    } cases[] = {
        {redo + "  condition: '((( $nope.x'\n", 9,
         "Error 9: Data Read Wrong Attempt\nDetails:  Error, WHISPER_REDO.condition with equation part $nope "
         "not recognized!\n",
         ""},
        {redo + "  condition: '1'\n  $condition: 'de $dialog.[my].channel 1 == AND OR'\n", 9,
         "Error 9: Data Read Wrong Attempt\nDetails:  Error, WHISPER_REDO.$condition with equation word 6 OR "
         "without enough values on the stack!\n",
         ""},
        {redo + "  condition: '1'\n  $condition: '.condition .later +'\n  later: '1'\n", 9,
         "Error 9: Data Read Wrong Attempt\nDetails:  Error, WHISPER_REDO.$condition with equation part "
         ".later not recognized!\n",
         ""},
        {redo + "  condition: 5\n", 1, "",
         "brenvoll: unexpected failure: std::invalid_argument: WHISPER_REDO.condition equation is not a "
         "text: 5\n"},
    };
    for (const auto& c : cases) {
        Workspace ws(config_yaml(standin_models(), c.group));
        const std::string call = ws.add_call(kCall, two_speaker_call());
        const ProcessResult r = ws.run({call, "out", "-t", "UTC", "-v", "2"});
        EXPECT_EQ(r.status, c.status) << c.group << r.out << r.err;
        EXPECT_EQ(r.err, c.err) << c.group;
        if (!c.out.empty()) {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << c.group << r.out;
        }
        for (const char* stage : {"Loading Transcription Model..", "Loading Audio File.."}) {
            EXPECT_EQ(r.out.find(stage), std::string::npos) << c.group << r.out;
        }
        EXPECT_TRUE(ws.files("out").empty()) << c.group;
    }

    // Equations that read every name of the call record and of a turn's context are taken; a redo
    // switched off evaluates nothing, so nothing it holds is judged.
    const std::string every =
        "  condition: '$uuid $tool $project $origin $main $call $speaker $dialog $dialogspk'\n"
        "  $condition: '.myspeaker .my .mydialog .mydialogspk .condition false'\n";
    for (const std::string& group :
         {redo + every, std::string("WHISPER_REDO:\n  redo: false\n  condition: '((( $nope.x'\n")}) {
        Workspace ws(config_yaml(standin_models(), group));
        const std::string call = ws.add_call(kCall, two_speaker_call());
        const ProcessResult r = ws.run({call, "out", "-t", "UTC", "-v", "2"});
        EXPECT_EQ(r.status, 0) << group << r.out << r.err;
        EXPECT_EQ(ws.files("out").size(), 1u) << group;
        // The equations were evaluated for the turns when the redo was asked for.
        EXPECT_EQ(r.out.find("ndial  0\n") != std::string::npos, group == redo + every) << group << r.out;
    }
}

TEST(Pipeline, SilentCallGivesAValidResultWithoutTurns) {
    Workspace ws(config_yaml(standin_models()));
    const std::string call = ws.add_call(kCall, Columns(2, std::vector<float>(3 * 16000, 0.0f)));
    const ProcessResult r = ws.run({call, "out", "-t", "UTC", "-v", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::ifstream in(ws.dir.file(kResult));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_FALSE(contains_nan(text.str()));
    const Value result = veltrosan::json::parse(text.str());
    EXPECT_EQ(result.at("dialog")[0].size(), 0u);
    EXPECT_EQ(result.at("speaker")[0].size(), 0u);
    const Value& data = result.at("call")[0];
    EXPECT_EQ(data.at("mainlanguage"), Value(""));
    for (const char* key : {"turns", "nospeechprob", "logprob", "comratio", "trust", "wordnumber"}) {
        EXPECT_TRUE(data.at(key).is_int() && data.at(key).as_int() == 0) << key << " " << data.at(key).repr();
    }
}

TEST(Pipeline, ModelsItHasNeverSeenFollowingTheDocumentedLayouts) {
    const UnseenModels& models = unseen_models();
    Workspace ws(config_yaml(models.diarization, "", models.whisper_root, "base"));
    const std::string call = ws.add_call(kCall, two_speaker_call());
    const ProcessResult r = ws.run({call, "out", "-t", "UTC", "-v", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Value result = read_json(ws.dir.file(kResult));
    std::set<std::string> speakers;
    EXPECT_GT(result.at("dialog")[0].size(), 0u);
    for (const Value& entry : result.at("dialog")[0].as_list()) {
        EXPECT_EQ(entry.size(), 21u) << entry.repr();
        speakers.insert(entry.at("speaker").as_text());
    }
    std::set<std::string> recorded;
    for (const auto& [name, record] : result.at("speaker")[0].as_map()) recorded.insert(name);
    EXPECT_EQ(recorded, speakers);
}

TEST(Pipeline, SampleConfigurationProcessesACall) {
    // config/ as the sample run uses it, pointed at the stand-in models.
    auto sample = [](const std::string& name) {
        std::ifstream in(std::string(VELTROSAN_SOURCE_DIR) + "/config/" + name);
        std::stringstream text;
        text << in.rdbuf();
        std::string content = text.str();
        const std::string from = "/var/opt/veltrosan/models";
        for (std::size_t at; (at = content.find(from)) != std::string::npos;)
            content.replace(at, from.size(), standin_models());
        return content;
    };
    Workspace ws(sample("veltrosan.yaml"), sample("tag.yaml"));
    ws.dir.write("keys.yaml", sample("keys.yaml"));
    const std::string call = ws.add_call(kCall, two_speaker_call());
    const ProcessResult r = ws.run({call, "out", "-t", "UTC", "-v", "1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Value result = read_json(ws.dir.file(kResult));
    EXPECT_EQ(result.at("dialog")[0].size(), 4u);
    EXPECT_EQ(result.at("speaker")[0].as_map().keys(),
              (std::vector<std::string>{"SPEAKER_0000", "SPEAKER_0100"}));
}
