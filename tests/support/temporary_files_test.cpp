/*
 * Checks that CaptureStdout, the output file of run_process and TempDir all create their files in
 * the folder TMPDIR names and remove them afterwards, and that a TMPDIR naming a missing folder
 * gives an error that names the path tried.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace veltrosan::testing {
namespace {

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Points TMPDIR at a folder of its own while alive, and puts the old setting back.
class TemporaryFolderSetting {
public:
    explicit TemporaryFolderSetting(const std::string& folder) {
        // old_ stays empty when TMPDIR was unset, so the destructor unsets it rather than setting
        // it to an empty text.
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TemporaryFolderSetting() {
        if (old_) {
            setenv("TMPDIR", old_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    TemporaryFolderSetting(const TemporaryFolderSetting&) = delete;
    TemporaryFolderSetting& operator=(const TemporaryFolderSetting&) = delete;

private:
    std::optional<std::string> old_;
};

TEST(TemporaryFiles, CapturedOutputAndChildOutputFilesGoWhereTmpdirSaysAndAreRemoved) {
    // folder is made before TMPDIR changes, and destruction runs in reverse, so the setting is
    // undone before folder is removed.
    const TempDir folder;
    const TemporaryFolderSetting setting(folder.path());

    {
        CaptureStdout capture;
        const std::vector<std::string> names = names_in(folder.path());
        // While the capture is alive, its file is the only entry in the folder.
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(names[0].starts_with("veltrosan-cap-")) << names[0];
    }
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{});

    // The child lists the folder while its own standard output file is in it.
    ProcessOptions to_file;
    to_file.stdout_to_file = true;
    // ls prints the name of the child's own output file, which exists while the child runs;
    // afterwards the folder is empty again.
    const ProcessResult listed = run_process({"/bin/ls", folder.path()}, to_file);
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(listed.out.starts_with("veltrosan-out-")) << listed.out;
    EXPECT_EQ(names_in(folder.path()), std::vector<std::string>{});

    const TempDir inner;
    EXPECT_EQ(std::filesystem::path(inner.path()).parent_path(), std::filesystem::path(folder.path()));
}

TEST(TemporaryFiles, AFolderThatCannotHoldThemIsNamedInTheFailure) {
    const TempDir folder;
    // The named folder does not exist, so mkstemp fails and the constructor throws; FAIL is
    // reached only if it does not.
    const TemporaryFolderSetting setting(folder.file("missing"));
    try {
        CaptureStdout capture;
        FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(folder.file("missing") + "/veltrosan-cap-"), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace veltrosan::testing
