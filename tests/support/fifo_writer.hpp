// Test support: a writer on a FIFO for tests that a reader never opens one. Should a reader open it
// after all (a blocking open waits for a writer), the writer hands it `text` and closes, so the
// reader goes on with that text and its test fails instead of hanging; so for every later reader.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace veltrosan::testing {

class FifoWriter {
public:
    // Makes the FIFO at `path`; the writer waits for readers until the object goes.
    FifoWriter(const std::string& path, std::string text) : path_(path), text_(std::move(text)) {
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("cannot make the FIFO " + path_);
        thread_ = std::thread([this] { feed(); });
    }
    ~FifoWriter() {
        stop_ = true;
        thread_.join();
    }
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;

private:
    void feed() {
        // A reader that closes between this open and the write leaves the write without a reader:
        // that ends the write with EPIPE here rather than the whole test program with SIGPIPE.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (!stop_) {
            // Without a reader this open fails at once (ENXIO) instead of waiting.
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                const ssize_t written = ::write(fd, text_.data(), text_.size());
                static_cast<void>(written);
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::string path_;
    std::string text_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

}  // namespace veltrosan::testing
