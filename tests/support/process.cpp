/*
 * Runs a program as a child process and collects its exit status, standard output and standard
 * error, and redirects this process's own standard output into a file. run_process forks, through
 * forkpty when a terminal is wanted. It points the child's standard output at a pipe, a named
 * temporary file or the terminal, and its standard error always at a pipe, then execs argv and
 * reads until the child closes its ends. CaptureStdout swaps descriptor 1 with a temporary file
 * while alive, and TempDir makes a private folder. All three place their files through
 * temporary_folder, so TMPDIR governs where each lands.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace veltrosan::testing {
namespace {

// Stops at end of file or at a read error, keeping whatever came before the error.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The folder of temporary files and folders: TMPDIR when it is set, else /tmp.
std::string temporary_folder() {
    // An empty TMPDIR counts as unset; otherwise names would be built directly under the root
    // folder.
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

// Creates a new empty file named `prefix` and a unique tail in the temporary folder; returns its
// descriptor, open for writing, and sets `path`.
int new_temporary_file(const std::string& prefix, std::string& path) {
    // mkstemp fills in the six X's in place, so path ends up naming the created file; on failure
    // the message names the template that was tried.
    path = temporary_folder() + "/" + prefix + "XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    return fd;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opt) {
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
    std::string out_file;
    if (opt.stdout_to_file) {
        // The file is created here and closed at once, because the child opens it by name without
        // O_CREAT and the parent reads it back by that name after the child ends.
        close(new_temporary_file("veltrosan-out-", out_file));
    }
    int master = -1;
    pid_t pid;
    if (opt.pseudo_terminal) {
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(opt.terminal_columns);
        ws.ws_row = 24;
        // forkpty puts the terminal on the child's standard input, output and error; standard
        // error is pointed back at the pipe below, so only input and output stay on the terminal.
        pid = forkpty(&master, nullptr, nullptr, &ws);
    } else {
        pid = fork();
    }
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (!opt.pseudo_terminal) {
            if (opt.stdout_to_file) {
                int fd = open(out_file.c_str(), O_WRONLY | O_TRUNC);
                dup2(fd, STDOUT_FILENO);
                close(fd);
            } else {
                dup2(out_pipe[1], STDOUT_FILENO);
            }
            // Without a terminal the child reads from /dev/null, so a program waiting for input
            // sees end of file instead of blocking.
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, STDIN_FILENO);
        } else {
            struct termios t;
            if (tcgetattr(STDOUT_FILENO, &t) == 0) {
                // Clearing OPOST stops the terminal turning each newline into carriage return plus
                // newline, so out holds the bytes the child wrote.
                t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
                tcsetattr(STDOUT_FILENO, TCSANOW, &t);
            }
        }
        dup2(err_pipe[1], STDERR_FILENO);
        // A copy of a write end left open in the child would keep the parent from ever seeing end
        // of file on that pipe.
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        // Exit codes 126 and 127 let r.status tell a failed chdir from a failed execv.
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
        // putenv keeps the pointer instead of copying the text; the strings in opt stay alive in
        // the child until execv replaces its image.
        for (const auto& e : opt.env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent drops its write ends so that each read loop ends once the child closes its
    // copies.
    close(out_pipe[1]);
    close(err_pipe[1]);
    ProcessResult r;
    if (opt.pseudo_terminal) {
        close(out_pipe[0]);
        char buf[4096];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
        close(master);
        r.err = read_all(err_pipe[0]);
    } else {
        // Read both pipes without letting either fill up.
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        // open_fds counts pipes still open; a pipe whose read returns 0 or fails is closed and set
        // to -1, which the loop then skips.
        int open_fds = 2;
        char buf[4096];
        while (open_fds > 0) {
            if (poll(fds, 2, -1) < 0) break;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_fds;
                } else {
                    (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
                }
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal is reported as 128 plus its number: a child killed by SIGKILL (9) gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (opt.stdout_to_file) {
        // In file mode out is read only after the child has ended, replacing the empty pipe
        // result, and the file is then removed.
        r.out = slurp(out_file);
        std::remove(out_file.c_str());
    }
    return r;
}

// VELTROSAN_DRIVER_DIR is a build-time macro: the name "parse" gives that folder followed by
// "/driver_parse".
std::string driver_path(const std::string& name) { return std::string(VELTROSAN_DRIVER_DIR) + "/driver_" + name; }

CaptureStdout::CaptureStdout() {
    // Flushing first sends text buffered before the capture to the old destination rather than
    // into the file.
    std::fflush(stdout);
    const int fd = new_temporary_file("veltrosan-cap-", path_);
    saved_fd_ = dup(STDOUT_FILENO);
    // Descriptor 1 now refers to the file, so fd can close; saved_fd_ keeps the old destination
    // for the destructor.
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

CaptureStdout::~CaptureStdout() {
    // Flushing before the restore puts text buffered during the capture into the file, not onto
    // the restored output.
    std::fflush(stdout);
    dup2(saved_fd_, STDOUT_FILENO);
    close(saved_fd_);
    std::remove(path_.c_str());
}

std::string CaptureStdout::text() {
    // The file is read by path from its start, so each call returns everything captured so far.
    std::fflush(stdout);
    return slurp(path_);
}

TempDir::TempDir() {
    std::string tmpl = temporary_folder() + "/veltrosan-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed in " + tmpl);
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream out(file(name), std::ios::binary);
    out << content;
}

std::string TempDir::read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace veltrosan::testing
