/*
 * Tests the two version registries and the version resolver. getverco and getverco2 read every
 * file named as the prefix, an underscore, anything and .yaml in the working directory into one
 * map of groups, and getversion picks one version key from a group entry. Each registry test
 * enters a fresh temporary directory with InTempDir and writes its files with
 * write_in_listing_order, so the directory lists them in the intended reading order. Calls run
 * through outcome, which turns a fatal exit into "fail <code>: <detail>", and expected texts name
 * files as @0, @1, filled in by with_names.
 */
#include "tools/version.hpp"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/aux.hpp"
#include "console/error.hpp"
#include "support/failexit.hpp"
#include "support/fifo_writer.hpp"
#include "support/process.hpp"

using veltrosan::Value;
using veltrosan::testing::CaptureStdout;
using veltrosan::testing::failure_of;
using veltrosan::testing::TempDir;
using veltrosan::tools::getverco;
using veltrosan::tools::getverco2;
using veltrosan::tools::getversion;

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// A fresh temporary directory as the working directory while the object lives.
class InTempDir {
public:
    // The old working directory is saved before switching, and both steps are checked, since every
    // registry reads "." and a failed switch would scan the wrong directory.
    InTempDir() {
        if (getcwd(saved_, sizeof saved_) == nullptr || chdir(dir_.path().c_str()) != 0) {
            throw std::runtime_error("cannot enter the temporary directory");
        }
    }
    // Runs before dir_ is destroyed, because members are destroyed after the destructor body, so
    // the process has left the directory by then. A destructor must not throw, so a failure is
    // only reported through perror.
    ~InTempDir() {
        if (chdir(saved_) != 0) std::perror("chdir back");
    }
    // Not copyable: a copy would switch back to the saved directory a second time.
    InTempDir(const InTempDir&) = delete;
    InTempDir& operator=(const InTempDir&) = delete;
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    // Holds the previous working directory; getcwd fails if that path needs more than PATH_MAX
    // bytes, and the constructor then throws.
    char saved_[PATH_MAX] = {};
};

// The entries of the working directory among `names`, in the order the directory lists them.
std::vector<std::string> listed_among(const std::vector<std::string>& names) {
    // Looking names up in a set keeps the readdir order while dropping ".", ".." and any other
    // files, such as a case's others.
    const std::set<std::string> wanted(names.begin(), names.end());
    std::vector<std::string> out;
    DIR* dir = opendir(".");
    if (dir == nullptr) throw std::runtime_error("cannot list the working directory");
    // readdir returns null at the end of the listing, which ends the loop.
    while (const dirent* e = readdir(dir)) {
        if (wanted.contains(e->d_name)) out.emplace_back(e->d_name);
    }
    closedir(dir);
    return out;
}

// Writes `files` into the working directory so that the directory lists them in the order given,
// which is the order the registries read them in. File systems list in an order of their own
// (name hashes, creation), so the names get a number before ".yaml" and the creation order is
// flipped until the listing agrees. Returns the names used.
std::vector<std::string> write_in_listing_order(const Files& files) {
    // Each attempt uses a new set of names and one of two creation orders; after 1000 failed
    // attempts the setup gives up.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::vector<std::string> names;
        for (const auto& [name, content] : files) {
            // Attempt 0 keeps the given names. Later attempts put the attempt number before the
            // five-character ".yaml" suffix, so svc_a.yaml becomes svc_a3.yaml on attempt 3, which
            // still has the prefix and suffix the registries look for.
            names.push_back(
                attempt == 0 ? name : name.substr(0, name.size() - 5) + std::to_string(attempt) + ".yaml");
        }
        for (std::size_t k = 0; k < files.size(); ++k) {
            // Even attempts create the files in the given order and odd attempts in reverse,
            // covering directories that list by creation order either way round.
            const std::size_t i = attempt % 2 == 0 ? k : files.size() - 1 - k;
            std::FILE* f = std::fopen(names[i].c_str(), "wb");
            if (f == nullptr) throw std::runtime_error("cannot write " + names[i]);
            std::fputs(files[i].second.c_str(), f);
            std::fclose(f);
        }
        // Only the wanted names are compared, so files written earlier as others do not disturb
        // the check.
        if (listed_among(names) == names) return names;
        // Files from a failed attempt are removed, so the registries never read two copies of one
        // case.
        for (const auto& n : names) std::remove(n.c_str());
    }
    throw std::runtime_error("no names found that list in the wanted order");
}

// "@0", "@1", ... stand for the names the files were written under.
std::string with_names(std::string text, const std::vector<std::string>& names) {
    // Each @i marker is replaced by the i-th name, repeating until none is left. For example,
    // "Version @1.MODEL.2:stable duplicated" with names svc_a.yaml and svc_b.yaml becomes "Version
    // svc_b.yaml.MODEL.2:stable duplicated".
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string mark(1, '@');
        mark += std::to_string(i);
        for (std::size_t pos; (pos = text.find(mark)) != std::string::npos;)
            text.replace(pos, mark.size(), names[i]);
    }
    return text;
}

// The quoted form of what `call` returns, or "fail <code>: <detail>" for a fatal exit.
std::string outcome(const std::function<std::string()>& call) {
    std::string result;
    // A call that returns gives its text, and one that ends in a fatal failure gives its code and
    // detail in the same string, so a single EXPECT_EQ compares both kinds of outcome.
    if (auto failure = failure_of([&] { result = call(); })) {
        return "fail " + std::to_string(failure->code) + ": " + failure->detail;
    }
    return result;
}

Value keys_document(const std::string& yaml) {
    // An empty text stands for an empty keys map; the rows that use it show "$key:" references
    // left as written.
    if (yaml.empty()) return Value::map();
    // The document gets its own temporary directory, so keys.yaml never sits among the files a
    // registry lists; readyaml's second result is the parsed value.
    TempDir dir;
    dir.write("keys.yaml", yaml);
    return veltrosan::config::readyaml(dir.file("keys"), std::nullopt).second;
}

// One registry case: `listed` files are read in that order; `others` are files whose place in the
// listing does not matter.
struct RegistryCase {
    std::string what;
    Files listed;
    std::string expected;
    // Written straight into the directory, so their place in the listing is left to the file
    // system.
    Files others = {};
    // Prefix that selects the version files.
    std::string stru = "svc";
    // YAML of the keys map; empty gives an empty map.
    std::string keys = "";
};

// ---- getverco ----

TEST(Getverco, TableOfRegistries) {
    // Files match only when the name is the prefix, an underscore, anything (even nothing) and
    // .yaml, with case and wildcard characters taken literally. MODEL and model groups map names
    // to definitions, action groups add a version level and Pipeline groups a role level below it.
    // A second non-empty definition at the same path ends with code 11 naming that path. Empty
    // definitions (null, false, 0, 0.0, empty text, list or map) give way in place to a later one,
    // but not the reverse, and NaN counts as present.
    const std::vector<RegistryCase> cases = {
        {"names match by literal prefix and suffix, in listing order",
         {{"svc_.yaml", "MODEL: {a: 1}\n"}, {"svc_a.b.yaml", "MODEL: {b: 2}\n"}},
         "{'MODEL': {'a': 1, 'b': 2}}",
         {{"svc.yaml", "MODEL: {c: 3}\n"},
          {"svc_a.yml", "MODEL: {d: 4}\n"},
          {"SVC_a.yaml", "MODEL: {e: 5}\n"},
          {"svcx_a.yaml", "MODEL: {f: 6}\n"},
          {"svc_yaml", "MODEL: {g: 7}\n"}}},
        {"wildcard characters in the prefix stand for themselves",
         {{"s*[v]?_a.yaml", "MODEL: {a: 1}\n"}},
         "{'MODEL': {'a': 1}}",
         {{"sxv1_b.yaml", "MODEL: {b: 2}\n"}, {"s*[v]?x_c.yaml", "MODEL: {c: 3}\n"}},
         "s*[v]?"},
        {"no entry matches", {}, "{}", {{"other_a.yaml", "MODEL: {a: 1}\n"}}},
        {"the three kinds of group",
         {{"svc_base.yaml",
           "MODEL:\n  whisper: {size: small}\n  diarizer: {threshold: 0.5}\n"
           "action:\n  transcribe:\n    '3:stable': {beam: 5}\n    '2:beta': {beam: 1}\n"
           "Pipeline:\n  calls:\n    '1:stable': {main: {a: 1}, backup: {b: 2}}\n"}},
         "{'MODEL': {'whisper': {'size': 'small'}, 'diarizer': {'threshold': 0.5}}, "
         "'action': {'transcribe': {'3:stable': {'beam': 5}, '2:beta': {'beam': 1}}}, "
         "'Pipeline': {'calls': {'1:stable': {'main': {'a': 1}, 'backup': {'b': 2}}}}}"},
        {"model and MODEL are two groups of the model kind",
         {{"svc_a.yaml", "model: {whisper: 1}\n"}, {"svc_b.yaml", "MODEL: {whisper: 2}\n"}},
         "{'model': {'whisper': 1}, 'MODEL': {'whisper': 2}}"},
        {"keys are the text of the source",
         {{"svc_a.yaml", "action:\n  transcribe: {1: a, 1.0: b, '2:beta': c, true: d}\nMODEL: {3: e}\n"}},
         "{'action': {'transcribe': {'1': 'a', '1.0': 'b', '2:beta': 'c', 'true': 'd'}}, 'MODEL': {'3': "
         "'e'}}"},
        {"a second non-empty definition is a duplicate",
         {{"svc_a.yaml", "MODEL: {whisper: {size: small}}\n"},
          {"svc_b.yaml", "MODEL: {whisper: {size: base}}\n"}},
         "fail 11: Error, Duplicate Version MODEL.whisper!"},
        {"empty definitions give way in place",
         {{"svc_a.yaml",
           "MODEL: {whisper: null, n: false, z: 0, f: 0.0, t: '', l: [], m: {}, diarizer: x}\n"},
          {"svc_b.yaml", "MODEL: {whisper: {size: small}, n: 1, z: 2, f: 3, t: 4, l: 5, m: 6}\n"}},
         "{'MODEL': {'whisper': {'size': 'small'}, 'n': 1, 'z': 2, 'f': 3, 't': 4, 'l': 5, 'm': 6, "
         "'diarizer': 'x'}}"},
        {"an empty definition after a present one is still a duplicate",
         {{"svc_a.yaml", "MODEL: {whisper: {size: small}}\n"}, {"svc_b.yaml", "MODEL: {whisper: null}\n"}},
         "fail 11: Error, Duplicate Version MODEL.whisper!"},
        {"NaN is a present definition",
         {{"svc_a.yaml", "MODEL: {whisper: .nan}\n"}, {"svc_b.yaml", "MODEL: {whisper: 1}\n"}},
         "fail 11: Error, Duplicate Version MODEL.whisper!"},
        {"action duplicate names the version",
         {{"svc_a.yaml", "action:\n  transcribe: {'3:stable': {beam: 5}, '2:beta': {beam: 1}}\n"},
          {"svc_b.yaml", "action:\n  transcribe: {'3:stable': {beam: 4}}\n"}},
         "fail 11: Error, Duplicate Version action.transcribe.3:stable!"},
        {"role duplicate names the role",
         {{"svc_a.yaml", "Pipeline: {calls: {'1:stable': {main: 1}}}\n"},
          {"svc_b.yaml", "Pipeline: {calls: {'1:stable': {backup: 2, main: 3}}}\n"}},
         "fail 11: Error, Duplicate Version Pipeline.calls.1:stable.main!"},
        {"levels that register nothing leave no trace",
         {{"svc_a.yaml",
           "action: {a: {}, b: text, c: [1]}\nACTION: {x: {}, y: {'1': ok}}\nMODEL: [1, 2]\nModel: {}\n"
           "Pipeline: {calls: {'1:stable': 5, '2:stable': {}}, other: {'1:beta': {main: {}}}}\n"}},
         "{'ACTION': {'y': {'1': 'ok'}}, 'Pipeline': {'other': {'1:beta': {'main': {}}}}}"},
        {"a file holding an empty list or empty text registers nothing",
         {{"svc_a.yaml", "[]\n"}, {"svc_b.yaml", "''\n"}, {"svc_c.yaml", "MODEL: {a: 1}\n"}},
         "{'MODEL': {'a': 1}}"},
        {"a file that is not well-formed YAML",
         {{"svc_bad.yaml", "MODEL: [1, 2\n"}},
         "fail 2: Error, Reading YAML File @0!"},
        {"two documents in one file",
         {{"svc_two.yaml", "MODEL: {a: 1}\n---\nMODEL: {b: 2}\n"}},
         "fail 2: Error, Reading YAML File @0!"},
        {"keys substituted when given",
         {{"svc_a.yaml", "MODEL: {db: '$key:dbhost', deep: {list: ['$key:dbhost']}}\n"}},
         "{'MODEL': {'db': 'db.local', 'deep': {'list': ['db.local']}}}",
         {},
         "svc",
         "dbhost: db.local\n"},
        {"keys left as written without a keys map",
         {{"svc_a.yaml", "MODEL: {db: '$key:dbhost'}\n"}},
         "{'MODEL': {'db': '$key:dbhost'}}"},
        {"an unknown key name",
         {{"svc_a.yaml", "MODEL: {db: '$key:nothere'}\n"}},
         "fail 2: Error, Config db with unknown  $key:nothere",
         {},
         "svc",
         "dbhost: db.local\n"},
    };
    // Each case builds its keys before entering the working directory, writes others directly and
    // listed files in order, then compares the outcome. The first argument is arbitrary, since the
    // next test shows two different requests giving the same registry.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Value keys = keys_document(c.keys);
        InTempDir cwd;
        for (const auto& [name, content] : c.others) cwd.dir().write(name, content);
        const auto names = write_in_listing_order(c.listed);
        EXPECT_EQ(outcome([&] { return getverco("any", c.stru, keys).repr(); }),
                  with_names(c.expected, names));
    }
}

// getverco must write nothing to standard output. Two different first arguments give the same
// registry, and a prefix with no files gives an empty map.
TEST(Getverco, PrintsNothingAndIgnoresVerco) {
    InTempDir cwd;
    write_in_listing_order({{"svc_a.yaml", "MODEL: {whisper: 1}\naction: {t: {'1:stable': 2}}\n"}});
    CaptureStdout out;
    const Value first = getverco("whisper:beta", "svc", Value::map());
    const Value second = getverco("", "svc", Value::map());
    const Value none = getverco("x", "nothing", Value::map());
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(first.repr(), second.repr());
    EXPECT_EQ(none.repr(), "{}");
}

TEST(Getverco, TopLevelOtherThanAMapIsAnUnexpectedFailure) {
    // An empty file, a number, a list or plain text at the top level throws std::runtime_error
    // instead of ending with a coded failure; the table shows that a file holding exactly [] or ''
    // registers nothing instead.
    for (const std::string content : {"", "5\n", "[1]\n", "text\n"}) {
        SCOPED_TRACE(content);
        InTempDir cwd;
        cwd.dir().write("svc_a.yaml", content);
        EXPECT_THROW(getverco("", "svc", Value::map()), std::runtime_error);
    }
}

// As root the permission bits do not stop a listing, so the child gives up root first.
void list_unreadable_directory(const std::string& dir) {
    // Mode 0311 removes the owner's read bit but keeps search, so chdir still succeeds while
    // listing the directory fails. Exit codes 90 and 91 mark a failed setup, distinct from the 1
    // the test expects.
    if (chmod(dir.c_str(), 0311) != 0 || chdir(dir.c_str()) != 0) std::_Exit(90);
    // The group is dropped before the user, since after setuid a non-root process can no longer
    // change its group.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(91);
    // run_guarded turns what getverco throws into the exit status; the test expects status 1 and
    // the listing error with the system's reason on stderr.
    std::_Exit(veltrosan::run_guarded("version", [] {
        getverco("", "svc", Value::map());
        return 0;
    }));
}

// The permission change made in the death-test child stays on the directory, so it is set back to
// 0700 afterwards.
TEST(GetvercoDeathTest, UnlistableWorkingDirectoryIsAnUnexpectedFailure) {
    TempDir dir;
    dir.write("svc_a.yaml", "MODEL: {a: 1}\n");
    EXPECT_EXIT(list_unreadable_directory(dir.path()), ::testing::ExitedWithCode(1),
                ::testing::HasSubstr("cannot list the working directory: Permission denied"));
    chmod(dir.path().c_str(), 0700);
}

// ---- getverco2 ----

struct ModuleCase {
    // Holds the files, the prefix and the keys; modules and verco are the extra inputs of
    // getverco2.
    RegistryCase files;
    std::string modules;  // YAML of the module descriptions
    // Requested name with an optional tag; only main-keyed modules filter by it.
    std::string verco = "";
};

TEST(Getverco2, TableOfRegistries) {
    // model2 and model3 give MODEL two or three levels down to its version keys, and main3 also
    // makes it main-keyed.
    const std::string model2 = "MODEL: {vernum: 2}\n";
    const std::string model3 = "MODEL: {vernum: 3}\n";
    const std::string main3 = "MODEL: {vernum: 3, main: true}\n";
    // vernum is the depth of a group: 2 holds version keys directly, 3 puts a name level above
    // them, and 4 adds one more level. Main-keyed modules at depth 3 or more keep only the
    // requested name on the level just above the versions, whatever its tag. Only groups named in
    // the modules map are read, case included. A version key repeated at the same path in a later
    // file fails with code 2 naming that file, and structures that do not fit the declared depth
    // fail as malformed at the path reached.
    const std::vector<ModuleCase> cases = {
        {{"no entry matches", {}, "{}", {{"other_a.yaml", "MODEL: {'1:stable': 1}\n"}}}, model2},
        {{"only the groups named, case included",
          {{"svc_a.yaml", "MODEL: {'1:stable': 1}\nACTION: {'1:stable': 2}\nmodel: {'1:stable': 3}\n"}},
          "{'MODEL': {'1:stable': 1}}"},
         model2},
        {{"version level 2 gathers the keys of all files in order",
          {{"svc_a.yaml", "MODEL: {'1:stable': a, '2:stable': b}\n"},
           {"svc_b.yaml", "MODEL: {'3:stable': c}\n"}},
          "{'MODEL': {'1:stable': 'a', '2:stable': 'b', '3:stable': 'c'}}"},
         model2},
        {{"a version key in two files is a duplicate named by the later file",
          {{"svc_a.yaml", "MODEL: {'2:stable': a}\n"}, {"svc_b.yaml", "MODEL: {'2:stable': b}\n"}},
          "fail 2: Version @1.MODEL.2:stable duplicated"},
         model2},
        {{"main-keyed takes only the requested name, whatever the tag",
          {{"svc_a.yaml", "MODEL:\n  whisper: {'1:stable': a, '2:beta': b}\n  diarizer: {'1:stable': c}\n"},
           {"svc_b.yaml", "MODEL:\n  diarizer: {'2:stable': d}\n  whisper: {'3:rc': e}\n"}},
          "{'MODEL': {'whisper': {'1:stable': 'a', '2:beta': 'b', '3:rc': 'e'}}}"},
         main3,
         "whisper:beta"},
        {{"not main-keyed takes every name",
          {{"svc_a.yaml", "MODEL:\n  whisper: {'1:stable': a}\n  diarizer: {'1:stable': c}\n"}},
          "{'MODEL': {'whisper': {'1:stable': 'a'}, 'diarizer': {'1:stable': 'c'}}}"},
         model3,
         "whisper:beta"},
        {{"a false main is no main key",
          {{"svc_a.yaml", "MODEL:\n  whisper: {'1:stable': a}\n  diarizer: {'1:stable': c}\n"}},
          "{'MODEL': {'whisper': {'1:stable': 'a'}, 'diarizer': {'1:stable': 'c'}}}"},
         "MODEL: {vernum: 3, main: 0}\n",
         "whisper"},
        {{"a name written as a number is text like the request",
          {{"svc_a.yaml", "MODEL:\n  3: {'1:stable': a}\n  4: {'1:stable': b}\n"}},
          "{'MODEL': {'3': {'1:stable': 'a'}}}"},
         main3,
         "3:stable"},
        {{"one version key under two names is no duplicate",
          {{"svc_a.yaml", "MODEL:\n  whisper: {'1:stable': a}\n"},
           {"svc_b.yaml", "MODEL:\n  diarizer: {'1:stable': b}\n"}},
          "{'MODEL': {'whisper': {'1:stable': 'a'}, 'diarizer': {'1:stable': 'b'}}}"},
         model3},
        {{"one version key under one name in two files",
          {{"svc_a.yaml", "MODEL:\n  whisper: {'1:stable': a}\n"},
           {"svc_b.yaml", "MODEL:\n  whisper: {'1:stable': b}\n"}},
          "fail 2: Version @1.MODEL.whisper.1:stable duplicated"},
         model3},
        {{"a null definition is registered and counts for duplicates",
          {{"svc_a.yaml", "MODEL: {'1:stable': null}\n"}},
          "{'MODEL': {'1:stable': None}}"},
         model2},
        {{"a null definition then the same key",
          {{"svc_a.yaml", "MODEL: {'1:stable': null}\n"}, {"svc_b.yaml", "MODEL: {'1:stable': 1}\n"}},
          "fail 2: Version @1.MODEL.1:stable duplicated"},
         model2},
        {{"an outer null is left out, an outer empty map kept",
          {{"svc_a.yaml", "MODEL:\n  whisper: null\n  diarizer: {}\nACTION: {}\n"}},
          "{'MODEL': {'diarizer': {}}, 'ACTION': {}}"},
         model3 + "ACTION: {vernum: 3}\n"},
        {{"main-keyed at level 2 gathers everything",
          {{"svc_a.yaml", "MODEL: {'1:stable': a, '2:beta': b}\n"}},
          "{'MODEL': {'1:stable': 'a', '2:beta': 'b'}}"},
         "MODEL: {vernum: 2, main: true}\n",
         "whisper"},
        {{"main-keyed at level 4 filters level 3",
          {{"svc_a.yaml",
            "MODEL:\n  fast: {whisper: {'1:stable': a}, diarizer: {'1:stable': b}}\n"
            "  slow: {diarizer: {'2:stable': c}}\n"
            "  none: null\n"}},
          "{'MODEL': {'fast': {'whisper': {'1:stable': 'a'}}, 'slow': {}}}"},
         "MODEL: {vernum: 4, main: yes}\n",
         "whisper:stable"},
        {{"keys substituted when given",
          {{"svc_a.yaml", "MODEL: {'1:stable': {db: '$key:dbhost'}}\n"}},
          "{'MODEL': {'1:stable': {'db': 'db.local'}}}",
          {},
          "svc",
          "dbhost: db.local\n"},
         model2},
        {{"keys left as written without a keys map",
          {{"svc_a.yaml", "MODEL: {'1:stable': {db: '$key:dbhost'}}\n"}},
          "{'MODEL': {'1:stable': {'db': '$key:dbhost'}}}"},
         model2},
        {{"a module without a version level",
          {{"svc_a.yaml", "MODEL: {'1:stable': a}\n"}},
          "fail 2: Version @0.MODEL malformed"},
         "MODEL: {main: true}\n"},
        {{"a version level below 2",
          {{"svc_a.yaml", "MODEL: {'1:stable': a}\n"}},
          "fail 2: Version @0.MODEL malformed"},
         "MODEL: {vernum: 1}\n"},
        {{"a version level deeper than the maps",
          {{"svc_a.yaml", "MODEL: {whisper: {'1:stable': a}}\n"}},
          "fail 2: Version @0.MODEL.whisper.1:stable malformed"},
         "MODEL: {vernum: 4}\n"},
        {{"a list at an outer level",
          {{"svc_a.yaml", "MODEL: {whisper: ['1:stable']}\n"}},
          "fail 2: Version @0.MODEL.whisper malformed"},
         model3},
        {{"a chosen group that is no map",
          {{"svc_a.yaml", "MODEL: text\n"}},
          "fail 2: Version @0.MODEL malformed"},
         model2},
        {{"a chosen group that is null",
          {{"svc_a.yaml", "MODEL:\nACTION: {'1:stable': a}\n"}},
          "{'ACTION': {'1:stable': 'a'}}"},
         model2 + "ACTION: {vernum: 2}\n"},
        {{"a file that is no map of groups", {{"svc_a.yaml", "5\n"}}, "fail 2: Version @0 malformed"},
         model2},
        {{"a file holding an empty list registers nothing", {{"svc_a.yaml", "[]\n"}}, "{}"}, model2},
    };
    // The modules YAML is parsed like the keys, outside the working directory; getverco2 takes the
    // prefix first, then the request, the modules and the keys.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files.what);
        const Value keys = keys_document(c.files.keys);
        const Value modules = keys_document(c.modules);
        InTempDir cwd;
        for (const auto& [name, content] : c.files.others) cwd.dir().write(name, content);
        const auto names = write_in_listing_order(c.files.listed);
        EXPECT_EQ(outcome([&] { return getverco2(c.files.stru, c.verco, modules, keys).repr(); }),
                  with_names(c.files.expected, names));
    }
}

TEST(Getverco2, ReadingFailureCarriesTheLoaderMessage) {
    InTempDir cwd;
    cwd.dir().write("svc_bad.yaml", "MODEL: [1, 2\n");
    // The loader's own message for the same file is computed first, so the expectation follows
    // whatever text readyaml gives; StartsWith confirms it really is a syntax failure.
    const std::string loader = veltrosan::config::readyaml("svc_bad.yaml", std::nullopt, "").second.str();
    ASSERT_THAT(loader, ::testing::StartsWith("Error, YAML file syntax: "));
    const Value modules = keys_document("MODEL: {vernum: 2}\n");
    // getverco2 puts the loader message after the file name, whereas the getverco rows expect only
    // "Reading YAML File <name>!".
    EXPECT_EQ(outcome([&] { return getverco2("svc", "", modules, Value::map()).repr(); }),
              "fail 2: Error, Reading YAML File svc_bad.yaml! " + loader);
}

// A FIFO or a device named like a version file is refused with the run's reading error, in both
// registries: nothing waits for a writer, nothing reads without end.
TEST(Getverco, SpecialFilesAmongTheVersionFilesAreRefused) {
    const Value modules = keys_document("MODEL: {vernum: 2}\n");
    {
        InTempDir cwd;
        // The block scope ends the FIFO and the first temporary directory before the device case
        // starts in a new one.
        const veltrosan::testing::FifoWriter fifo("svc_fifo.yaml", "MODEL: {m: {a: 1}}\n");
        EXPECT_EQ(outcome([&] { return getverco("", "svc", Value::map()).repr(); }),
                  "fail 2: Error, YAML file svc_fifo.yaml cannot be read: not a regular file");
        EXPECT_EQ(outcome([&] { return getverco2("svc", "", modules, Value::map()).repr(); }),
                  "fail 2: Error, YAML file svc_fifo.yaml cannot be read: not a regular file");
    }
    InTempDir cwd;
    // The link, named like a version file, points to a device that never ends; both registries
    // must refuse it with a message naming the link.
    ASSERT_EQ(::symlink("/dev/zero", "svc_zero.yaml"), 0);
    EXPECT_EQ(outcome([&] { return getverco("", "svc", Value::map()).repr(); }),
              "fail 2: Error, YAML file svc_zero.yaml cannot be read: not a regular file");
    EXPECT_EQ(outcome([&] { return getverco2("svc", "", modules, Value::map()).repr(); }),
              "fail 2: Error, YAML file svc_zero.yaml cannot be read: not a regular file");
}

// ---- getversion ----

std::string typed_pair(const std::pair<Value, Value>& p) {
    // Each side is printed as kind:quoted form, so the False of a missing name is told apart from
    // an empty-text tag, as in str:'whisper' str:''.
    return veltrosan::kind_name(p.first) + ":" + p.first.repr() + " " + veltrosan::kind_name(p.second) + ":" +
           p.second.repr();
}

TEST(Getversion, TableOfResolutions) {
    // Version keys are '<number>:<tag>', and '4' is a key without a tag.
    const Value whisper =
        keys_document("whisper: {'1:stable': a, '3:stable': b, '2:beta': c, '10:stable': d, '4': e}\n");
    // The name was found; the expected second part follows in each row and is '' when no key fits
    // the requested tag or number.
    const std::string chosen = "str:'whisper' str:";
    // Result for a name the base does not hold, or for a number with no matching key.
    const std::string nothing = "bool:False bool:False";
    struct Case {
        std::string base;  // YAML; empty for the keys of whisper above
        std::string request;
        std::string expected;
    };
    // Without a tag, the highest number among stable keys wins, compared as numbers, so
    // '10:stable' beats '3:stable'. A tag picks the highest key of that tag, and a number picks
    // the key with exactly that number text, so '3.0' and '03' find nothing. Zero and negative
    // numbers are not chosen, NaN never wins, inf is highest, and of equal numbers the first key
    // is kept. Keys with three parts are skipped.
    const std::vector<Case> cases = {
        {"", "whisper", chosen + "'10:stable'"},
        {"", "whisper:beta", chosen + "'2:beta'"},
        {"", "whisper:rc", chosen + "''"},
        {"", "whisper:4", chosen + "'4'"},
        {"", "whisper:3", chosen + "'3:stable'"},
        {"", "whisper:3.0", nothing},
        {"", "whisper:03", nothing},
        {"", "whisper:5", nothing},
        {"", "whisper: stable", chosen + "''"},
        {"", "diarizer", nothing},
        {"", "whisper:1:stable", "fail 11: Error, whisper with 1:stable in wrong format!"},
        {"", "whisper::", "fail 11: Error, whisper with : in wrong format!"},
        {"whisper: {'2:stable': a, '2.0:stable': b}", "whisper", chosen + "'2:stable'"},
        {"whisper: {'2.0:stable': a, '2.5:stable': b, '2:stable': c}", "whisper", chosen + "'2.5:stable'"},
        {"whisper: {'0:stable': a}", "whisper", chosen + "''"},
        {"whisper: {'-1:stable': a}", "whisper", chosen + "''"},
        {"whisper: {'1:stable': a, 'x:beta': b}", "whisper",
         "fail 11: Error, whisper with stable in wrong format!"},
        {"whisper: {'1:stable': a, 'x:beta': b}", "whisper:1", chosen + "'1:stable'"},
        {"whisper: {':stable': a}", "whisper:beta", "fail 11: Error, whisper with beta in wrong format!"},
        {"whisper: {'1:stable:old': a, '2:stable': b}", "whisper", chosen + "'2:stable'"},
        {"whisper: {'5:stable:old': a, '1:stable': b}", "whisper:5", nothing},
        {"whisper: {'1:': a, '2:stable': b, '3:': c}", "whisper:", chosen + "'3:'"},
        {"whisper: {'1:stable': a, 'yes:stable': b}", "whisper:yes", chosen + "'yes:stable'"},
        {"whisper: {'yes': a}", "whisper:YES", nothing},
        {"whisper: {'0.5:stable': a, 'yes:stable': b, '1:stable': c}", "whisper", chosen + "'yes:stable'"},
        {"whisper: {'nan:stable': a, '1:stable': b, 'NaN:stable': c}", "whisper", chosen + "'1:stable'"},
        {"whisper: {'1:stable': a, 'inf:stable': b, '1e300:stable': c}", "whisper", chosen + "'inf:stable'"},
        {"whisper: {'1:stable': a, 'nan:stable': b}", "whisper:nan", chosen + "'nan:stable'"},
        {"whisper: {'1:stable': a, 'inf:stable': b}", "whisper:inf", chosen + "'inf:stable'"},
        {"whisper: {'1:stable': a, 'inf:stable': b}", "whisper:Infinity", nothing},
        {"whisper: ['1:stable', '3:stable', 4]", "whisper", chosen + "'3:stable'"},
        {"whisper: ['1:stable', '3:stable', 4]", "whisper:4", chosen + "'4'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " / " + c.request);
        // An empty base text selects the shared whisper document, otherwise the row's YAML is
        // parsed; the last two rows show a list under the name working like the keys of a map.
        const Value base = c.base.empty() ? whisper : keys_document(c.base + "\n");
        EXPECT_EQ(outcome([&] { return typed_pair(getversion(base, c.request)); }), c.expected);
    }
}

TEST(Getversion, ReadsVersionKeysOfTheRegistries) {
    InTempDir cwd;
    write_in_listing_order(
        {{"svc_a.yaml", "action:\n  transcribe: {'1:stable': a, '2:stable': b, '2:beta': c}\n"}});
    // Without a tag, getversion picks '2:stable' from the registry's action group over '1:stable'
    // and ignores '2:beta'.
    const Value registry = getverco("", "svc", Value::map());
    EXPECT_EQ(typed_pair(getversion(registry["action"], "transcribe")), "str:'transcribe' str:'2:stable'");
    const Value modules = keys_document("action: {vernum: 3, main: true}\n");
    // With action main-keyed at depth 3, getverco2 keeps only transcribe, and the beta request
    // then resolves to '2:beta'.
    const Value chosen = getverco2("svc", "transcribe:beta", modules, Value::map());
    EXPECT_EQ(typed_pair(getversion(chosen["action"], "transcribe:beta")), "str:'transcribe' str:'2:beta'");
}

}  // namespace
