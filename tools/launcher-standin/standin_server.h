// The HTTPS front of the stand-in: takes every request off the wire, asks the
// LauncherService for the answer, applies the scenario's override for the
// path (status, body, encryption, delay), records the request and sends the
// answer. The record line is written before the answer leaves, so a client
// holding its answer always finds its line.
//
// Thread: bind() and run() on the main thread; stop() from any thread (the
// signal thread). Answers are made on the HTTP library's worker threads.
#pragma once

#include "launcher_service.h"
#include "request_record.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace KOVA::Standin {

class StandinServer {
public:
    // record may be null (nothing is recorded); service and record must
    // outlive the server. Throws std::runtime_error when the certificate or
    // key cannot be loaded.
    StandinServer(LauncherService& service, RequestRecord* record,
                  std::vector<unsigned char> responseIv, const std::string& certFile,
                  const std::string& keyFile);
    ~StandinServer();

    // Binds 127.0.0.1:port (0: a free port). Returns the port bound.
    // Throws std::runtime_error when the port cannot be bound.
    int bind(int port);

    // Serves until stop(). Returns false when serving failed.
    bool run();

    // Ends run() and cuts short every delayed answer.
    void stop();

    // Lets the delays go: every answer waiting on its delay is sent now, and
    // no later answer is delayed. For a test that holds an answer back until
    // it has looked at the client; sticky, so it cannot come too early.
    void letDelaysGo();

private:
    void serveGet(const httplib::Request& req, httplib::Response& res);
    void servePost(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader);
    void serveOther(const httplib::Request& req, httplib::Response& res);
    void send(const httplib::Request& req, const ServiceRequest& request, Answer answer,
              nlohmann::json recordExtra, httplib::Response& res);
    void waitDelay(int delayMs);

    LauncherService& service_;
    RequestRecord* record_;
    const std::vector<unsigned char> responseIv_;
    std::unique_ptr<httplib::SSLServer> server_;
    // Guard stopping_ and delaysLetGo_; the condition wakes delayed answers.
    std::mutex stopMutex_;
    std::condition_variable stopSignal_;
    bool stopping_ = false;
    bool delaysLetGo_ = false;
};

}  // namespace KOVA::Standin
