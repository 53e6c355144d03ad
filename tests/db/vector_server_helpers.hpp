// A small HTTP server on 127.0.0.1 for the embedding tests: it records every request and answers
// with what the test gives it. It listens on a free port and stops when the object goes.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrosan::testing {

struct SeenRequest {
    std::string path;
    std::string target;  // the path with the query, as the request line gave it
    std::string body;
    httplib::Headers headers;
};

class LoopbackServer {
public:
    using Reply = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Answers every POST with `reply`; a plain server, or one speaking TLS with the given files.
    explicit LoopbackServer(Reply reply);
    LoopbackServer(Reply reply, const std::string& cert_file, const std::string& key_file);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // "http://127.0.0.1:<port>" (https for the TLS server).
    std::string url() const;
    int port() const { return port_; }
    std::vector<SeenRequest> requests() const;

private:
    void start();

    std::unique_ptr<httplib::Server> server_;
    std::string scheme_;
    Reply reply_;
    int port_ = -1;
    std::thread thread_;
    std::atomic<bool> listening_ended_ = false;
    mutable std::mutex mutex_;
    std::vector<SeenRequest> requests_;
};

// Answers with `status` and `body` as JSON.
LoopbackServer::Reply answer(int status, std::string body);

// A server on 127.0.0.1 that reads every request whole, however long its header lines (httplib
// refuses a line beyond 8 KiB), and answers each with `status` and `body` as plain text. It stops
// when the object goes.
class RawAnswerServer {
public:
    RawAnswerServer(int status, std::string body);
    ~RawAnswerServer();
    RawAnswerServer(const RawAnswerServer&) = delete;
    RawAnswerServer& operator=(const RawAnswerServer&) = delete;

    // "http://127.0.0.1:<port>".
    std::string url() const;

private:
    void answer(int connection) const;

    int status_;
    std::string body_;
    int listener_ = -1;
    int port_ = -1;
    std::thread thread_;
};

}  // namespace veltrosan::testing
