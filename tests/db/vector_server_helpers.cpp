#include "vector_server_helpers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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
    // Throwing here, before start(), means no listening thread is ever made for a server that
    // could not load its files.
    if (!server_->is_valid()) throw std::runtime_error("the TLS test server could not load its certificate");
    start();
}

void LoopbackServer::start() {
    // The pattern ".*" matches every path. The handler runs on server threads while the test may
    // call requests(), so the record is kept under mutex_, and it is taken before the reply runs.
    server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back({req.path, req.target, req.body, req.headers});
        }
        reply_(req, res);
    });
    // Binding to any port lets the system choose a free one; a result of zero or less means
    // nothing was bound.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the test server found no free port on 127.0.0.1");
    // The flag is set once listen_after_bind returns, so the wait below also ends when listening
    // fails at once instead of running.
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
    // stop() must come first: listen_after_bind blocks, so joining before stopping would never
    // return.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

std::vector<SeenRequest> LoopbackServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// The body is moved into the closure, so every request answered by it gets the same status and
// JSON text.
LoopbackServer::Reply answer(int status, std::string body) {
    return [status, body = std::move(body)](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, "application/json");
    };
}

RawAnswerServer::RawAnswerServer(int status, std::string body) : status_(status), body_(std::move(body)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0) throw std::runtime_error("the test server could not open a socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The zeroed port in `address` asks bind for any free port, and getsockname then reads back
    // the one chosen.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        close(listener_);
        throw std::runtime_error("the test server found no free port on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // The destructor shuts the listener down, which makes accept() fail and ends the loop.
    thread_ = std::thread([this] {
        // Connections are served one after another on this thread; the next is not accepted until
        // the previous one is answered and closed.
        for (int connection; (connection = accept(listener_, nullptr, nullptr)) >= 0;) {
            answer(connection);
            close(connection);
        }
    });
}

RawAnswerServer::~RawAnswerServer() {
    // shutdown() makes the blocked accept() fail, which ends the thread's loop. The socket is
    // closed only after the join, so its descriptor cannot be reused while the thread still uses
    // it.
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
}

std::string RawAnswerServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawAnswerServer::answer(int connection) const {
    std::string request;
    char buffer[1 << 16];
    const auto receive = [&] {
        const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        if (n > 0) request.append(buffer, static_cast<std::size_t>(n));
        return n > 0;
    };
    // Reads until the blank line that ends the head; if the peer closes or recv fails first, the
    // connection gets no answer.
    while (request.find("\r\n\r\n") == std::string::npos) {
        if (!receive()) return;
    }
    // head_end counts the four bytes of the blank line too; for "POST / HTTP/1.1\r\n\r\n" it is
    // 19.
    const std::size_t head_end = request.find("\r\n\r\n") + 4;
    std::string asked = request.substr(0, head_end);
    // The lower-case copy lets the header name match in any case, while `request` keeps the bytes
    // as received.
    std::transform(asked.begin(), asked.end(), asked.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // The leading "\r\n" limits matches to the start of a header line. 17 is the length of
    // "\r\ncontent-length:", and stoul skips the spaces after it, so "\r\nContent-Length: 42\r\n"
    // gives 42.
    const std::size_t length_at = asked.find("\r\ncontent-length:");
    const std::size_t length = length_at == std::string::npos ? 0 : std::stoul(asked.substr(length_at + 17));
    // Waits for the whole body; any bytes past head_end + length are ignored.
    while (request.size() < head_end + length) {
        if (!receive()) return;
    }
    // The reason phrase is "Error" whatever the status. "Connection: close" matches the close()
    // that follows each answer.
    const std::string head =
        "HTTP/1.1 " + std::to_string(status_) +
        " Error\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body_.size()) +
        "\r\nConnection: close\r\n\r\n";
    // A client that stops reading must not end the test with SIGPIPE.
    const auto send_all = [&](std::string_view bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            // MSG_NOSIGNAL turns a closed peer into a failed send instead of a signal, and the
            // loop carries on after partial sends.
            const ssize_t n = send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    };
    // The body is sent only when the whole head went out.
    if (send_all(head)) send_all(body_);
}

}  // namespace veltrosan::testing
