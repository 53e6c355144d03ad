#include "vector_server_helpers.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>

namespace veltrosan::testing {

LoopbackServer::LoopbackServer(Reply reply)
    : server_(std::make_unique<httplib::Server>()), scheme_("http"), reply_(std::move(reply)) {
    start();
}

LoopbackServer::LoopbackServer(Reply reply, const std::string& cert_file, const std::string& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())),
      scheme_("https"),
      reply_(std::move(reply)) {
    if (!server_->is_valid()) throw std::runtime_error("the TLS test server could not load its certificate");
    start();
}

void LoopbackServer::start() {
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back({req.path, req.target, req.body, req.headers});
        }
        reply_(req, res);
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the test server found no free port on 127.0.0.1");
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        listening_ended_ = true;
    });
    // stop() only stops a server that runs, so wait until it does (or has ended without running),
    // however long a busy machine takes to start the thread: one that started after a bounded wait
    // would never be stopped, and the destructor would wait for it for ever.
    while (!server_->is_running() && !listening_ended_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

LoopbackServer::~LoopbackServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

std::vector<SeenRequest> LoopbackServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

LoopbackServer::Reply answer(int status, std::string body) {
    return [status, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/json");
    };
}

}  // namespace veltrosan::testing
