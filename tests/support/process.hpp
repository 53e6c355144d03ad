// Test support: run a program as a child process and capture what it prints, and capture this
// process's own standard output.
#pragma once

#include <string>
#include <vector>

namespace veltrosan::testing {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::string cwd;                // empty: inherit
    std::vector<std::string> env;   // extra NAME=VALUE entries
    bool stdout_to_file = false;    // redirect standard output to a file in the temporary folder
                                    // (as TempDir picks it) instead of a pipe
    bool pseudo_terminal = false;   // give the child a terminal as standard output
    int terminal_columns = 80;      // with pseudo_terminal
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opt = {});

// Path of a test driver program built from tests/drivers/<name>.cpp.
std::string driver_path(const std::string& name);

// Redirects this process's standard output into a file in the temporary folder (as TempDir picks
// it) while alive; text() flushes and reads it.
class CaptureStdout {
public:
    CaptureStdout();
    ~CaptureStdout();
    CaptureStdout(const CaptureStdout&) = delete;
    CaptureStdout& operator=(const CaptureStdout&) = delete;
    std::string text();

private:
    int saved_fd_;
    std::string path_;
};

// A fresh temporary directory removed with everything in it when the object goes: under TMPDIR when
// it is set, else under /tmp, so that a test can tell what a test program it runs leaves behind.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& content) const;
    // The bytes of the file `name`, empty where it cannot be read.
    std::string read(const std::string& name) const;

private:
    std::string path_;
};

}  // namespace veltrosan::testing
