// An HTTPS server on loopback that sends one fixed answer, byte for byte, to
// every request: for answers no real service would send (a status line of
// 26 000 characters, tens of thousands of header lines), which the stand-in
// service cannot be made to produce.
//
// It uses the stand-in's test certificate (names api.launcher.localhost and
// 127.0.0.1, verified against caFile()), so the programs reach it through
// LAUNCHER_API_HOST and LAUNCHER_CA_FILE exactly as they reach the stand-in.
// Each connection gets the answer after the end of the request's header block
// and is then closed; the request body, if any, is not read.
//
// Header-only, so that only the test programs that use it link libssl
// (tests/CMakeLists.txt adds OpenSSL::SSL to them).
//
// Thread: one serving thread per object, stopped and joined by the
// destructor; port(), apiHost(), caFile() and requests() may be called from
// any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/standin_process.h"

namespace kova_test {

class RawAnswerServer {
public:
    // Listens on a free loopback port. Throws std::runtime_error when the
    // certificate cannot be loaded or no port can be had.
    explicit RawAnswerServer(std::string answer) : answer_(std::move(answer))
    {
        const std::string certs = buildDir() + "/tools/launcher-standin/certs/";
        caFile_ = certs + "ca.pem";
        context_ = SSL_CTX_new(TLS_server_method());
        if (context_ == nullptr ||
            SSL_CTX_use_certificate_chain_file(context_, (certs + "server.pem").c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(context_, (certs + "server.key").c_str(), SSL_FILETYPE_PEM) != 1)
            fail("cannot load the test certificate from " + certs);

        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            fail("cannot listen on loopback");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~RawAnswerServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        release();
    }

    RawAnswerServer(const RawAnswerServer&) = delete;
    RawAnswerServer& operator=(const RawAnswerServer&) = delete;

    int port() const { return port_; }
    std::string apiHost() const { return "api.launcher.localhost:" + std::to_string(port_); }
    std::string caFile() const { return caFile_; }
    // Requests answered so far.
    int requests() const { return requests_.load(); }

private:
    [[noreturn]] void fail(const std::string& what)
    {
        release();
        throw std::runtime_error("RawAnswerServer: " + what);
    }

    void release()
    {
        if (listener_ >= 0)
            ::close(listener_);
        listener_ = -1;
        if (context_ != nullptr)
            SSL_CTX_free(context_);
        context_ = nullptr;
    }

    // Waits up to 100 ms for `fd` to become ready; false when stopping.
    bool wait(int fd, short events) const
    {
        pollfd entry{fd, events, 0};
        while (!stop_) {
            const int ready = ::poll(&entry, 1, 100);
            if (ready > 0)
                return true;
        }
        return false;
    }

    void serve()
    {
        // A client that hangs up mid-answer must give a failed write here,
        // not a SIGPIPE that ends the test program.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (wait(listener_, POLLIN)) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            answer(connection);
            ::close(connection);
        }
    }

    void answer(int connection)
    {
        SSL* tls = SSL_new(context_);
        SSL_set_fd(tls, connection);
        if (SSL_accept(tls) == 1) {
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const int got = SSL_read(tls, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            ++requests_;
            std::size_t sent = 0;
            while (sent < answer_.size()) {
                const int wrote = SSL_write(tls, answer_.data() + sent,
                                            static_cast<int>(answer_.size() - sent));
                if (wrote <= 0)
                    break;  // the client gave up (an over-long line, for example)
                sent += static_cast<std::size_t>(wrote);
            }
            SSL_shutdown(tls);
        }
        SSL_free(tls);
        ERR_clear_error();
    }

    std::string answer_;
    std::string caFile_;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

}  // namespace kova_test
