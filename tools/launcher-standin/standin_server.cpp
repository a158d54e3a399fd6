/*
 * Puts LauncherService behind an httplib SSLServer: the constructor routes every path of GET, POST
 * and the remaining methods to serveGet, servePost and serveOther, which turn the library request
 * into a ServiceRequest, obtain an Answer and hand it to send. send applies the first matching
 * scenario override, writes the record line, waits out any delay and only then fills the response.
 * An exception from the service becomes a 500 answer that is still recorded and sent. stop and
 * letDelaysGo share stopMutex_ and stopSignal_ with waitDelay, which is how a worker held in a
 * delay is woken early.
 */
#include "standin_server.h"

#include "answer_crypto.h"
#include "request_path.h"
#include "upload_form.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <iostream>

namespace KOVA::Standin {

namespace {

using nlohmann::json;

// Binding only the loopback address keeps the service reachable from this machine alone.
const char* const kLoopback = "127.0.0.1";
// A regex matching any run of characters, newlines included, so every path reaches the handlers.
const char* const kAnyPath = R"([\s\S]*)";

// Each kept-alive connection holds a worker; delayed answers hold one each.
constexpr size_t kWorkerThreads = 32;
// Short, so that an idle client connection does not hold up shutdown.
constexpr time_t kKeepAliveSeconds = 1;

// Pseudo-headers the HTTP library adds to every request; nobody sent them.
bool isAddedByLibrary(const std::string& name)
{
    // The names are compared exactly as the library stores them.
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
           name == "LOCAL_PORT";
}

std::string lowerCase(std::string text)
{
    // The unsigned char cast keeps std::tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// rawPath comes from the target as sent, keeping its percent-encoding; when decodeSegments yields
// nothing, pathDecoded stays false and segments stays empty.
ServiceRequest toServiceRequest(const httplib::Request& req)
{
    ServiceRequest request;
    request.method = req.method;
    request.host = req.get_header_value("Host");
    request.rawPath = targetPath(req.target);
    if (auto segments = decodeSegments(request.rawPath)) {
        request.pathDecoded = true;
        request.segments = std::move(*segments);
    }
    return request;
}

// Rejoins the decoded segments with "/", e.g. {"a b", "c"} gives "/a b/c"; an undecodable path
// falls back to the raw one.
std::string decodedPath(const ServiceRequest& request)
{
    if (!request.pathDecoded)
        return request.rawPath;
    std::string path;
    for (const std::string& segment : request.segments)
        path += "/" + segment;
    return path;
}

// Names are lowercased and repeated headers joined with ", ", e.g. "Accept: a" and "accept: b"
// record as "a, b".
json headersOf(const httplib::Request& req)
{
    json headers = json::object();
    for (const auto& [name, value] : req.headers) {
        if (isAddedByLibrary(name))
            continue;
        const std::string key = lowerCase(name);
        if (headers.contains(key))
            headers[key] = headers[key].get<std::string>() + ", " + value;
        else
            headers[key] = value;
    }
    return headers;
}

// Text parts record name and value; file parts record their metadata and digest, plus "stored"
// only when the service kept the file.
json formRecord(const ReceivedForm& form)
{
    json fields = json::array();
    for (const FormPart& part : form.parts()) {
        if (!part.isFile) {
            fields.push_back({{"name", part.name}, {"value", part.value}});
            continue;
        }
        json field{{"name", part.name},
                   {"filename", part.filename},
                   {"contentType", part.contentType},
                   {"size", part.size},
                   {"sha1", part.sha1}};
        if (!part.stored.empty())
            field["stored"] = part.stored;
        fields.push_back(std::move(field));
    }
    return fields;
}

// Milliseconds since the epoch as a decimal string, used as the timestamp of an encrypted answer.
std::string timestampNow()
{
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count());
}

}  // namespace

StandinServer::StandinServer(LauncherService& service, RequestRecord* record,
                             std::vector<unsigned char> responseIv, const std::string& certFile,
                             const std::string& keyFile)
    : service_(service), record_(record), responseIv_(std::move(responseIv)),
      server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str()))
{
    // The library reports an unusable certificate or key through is_valid, not by throwing.
    if (!server_->is_valid())
        throw std::runtime_error("cannot load the certificate " + certFile + " and key " +
                                 keyFile);
    server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    server_->set_keep_alive_timeout(kKeepAliveSeconds);
    // Headers and body go out in separate writes; without this each answer
    // waits for the client's delayed acknowledgement.
    server_->set_tcp_nodelay(true);
    // POST uses the content-reader form so the body is streamed to servePost rather than buffered,
    // letting file parts go straight to disk.
    server_->Get(kAnyPath, [this](const httplib::Request& req, httplib::Response& res) {
        serveGet(req, res);
    });
    server_->Post(kAnyPath, [this](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
        servePost(req, res, reader);
    });
    // PUT, PATCH, DELETE and OPTIONS all get a 405 from serveOther, but are still recorded.
    const auto other = [this](const httplib::Request& req, httplib::Response& res) {
        serveOther(req, res);
    };
    server_->Put(kAnyPath, other);
    server_->Patch(kAnyPath, other);
    server_->Delete(kAnyPath, other);
    server_->Options(kAnyPath, other);
}

StandinServer::~StandinServer() = default;

int StandinServer::bind(int port)
{
    // With port 0 the library picks a free port and returns it; zero or less means it failed.
    if (port == 0) {
        const int bound = server_->bind_to_any_port(kLoopback);
        if (bound <= 0)
            throw std::runtime_error("cannot bind a port on 127.0.0.1");
        return bound;
    }
    if (!server_->bind_to_port(kLoopback, port))
        throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port));
    return port;
}

bool StandinServer::run() { return server_->listen_after_bind(); }

// The flag is set under the lock before notifying, so a waiter checking its predicate cannot miss
// it; both flags are never reset.
void StandinServer::stop()
{
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
    server_->stop();
}

void StandinServer::letDelaysGo()
{
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        delaysLetGo_ = true;
    }
    stopSignal_.notify_all();
}

// Returns at the timeout or as soon as either flag is set; when one is already set it returns at
// once, so after stop() or letDelaysGo() no answer is delayed.
void StandinServer::waitDelay(int delayMs)
{
    std::unique_lock<std::mutex> lock(stopMutex_);
    stopSignal_.wait_for(lock, std::chrono::milliseconds(delayMs),
                         [this] { return stopping_ || delaysLetGo_; });
}

void StandinServer::serveGet(const httplib::Request& req, httplib::Response& res)
{
    const ServiceRequest request = toServiceRequest(req);
    Answer answer;
    try {
        answer = service_.answerGet(request);
    } catch (const std::exception& e) {
        // A service failure still produces a recorded 500 answer with the exception text.
        answer = errorAnswer(500, 500, std::string("The stand-in failed: ") + e.what());
    }
    send(req, request, std::move(answer), json::object(), res);
}

void StandinServer::servePost(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader)
{
    const ServiceRequest request = toServiceRequest(req);
    json extra = json::object();
    Answer answer;
    try {
        if (req.is_multipart_form_data()) {
            ReceivedForm form(service_.incomingDir());
            // The first callback starts each part, the second feeds its data; either returning
            // false stops the read. A storage error takes precedence as a 500; otherwise an
            // incomplete read or an unfinished form is passed to answerPost as a malformed body.
            const bool read = reader(
                [&form](const httplib::MultipartFormData& part) {
                    return form.beginPart(part.name, part.filename, part.content_type);
                },
                [&form](const char* data, size_t size) { return form.addData(data, size); });
            const bool finished = form.finish();
            if (!form.error().empty())
                answer = errorAnswer(500, 500, "The upload cannot be stored: " + form.error());
            else
                answer = service_.answerPost(request, &form,
                                             read && finished ? "" : "the multipart body is malformed");
            // The form is recorded even when the answer is an error; its incoming files not kept
            // by the service are removed when form goes out of scope.
            extra["form"] = formRecord(form);
        } else {
            // A non-multipart body is read and discarded; only its byte count is recorded.
            std::uint64_t size = 0;
            reader([&size](const char*, size_t chunk) {
                size += chunk;
                return true;
            });
            extra["bodySize"] = size;
            answer = service_.answerPost(request, nullptr, "");
        }
    } catch (const std::exception& e) {
        answer = errorAnswer(500, 500, std::string("The stand-in failed: ") + e.what());
    }
    send(req, request, std::move(answer), std::move(extra), res);
}

void StandinServer::serveOther(const httplib::Request& req, httplib::Response& res)
{
    const ServiceRequest request = toServiceRequest(req);
    // For these methods the library has already read the body, so its size is known.
    json extra{{"bodySize", req.body.size()}};
    send(req, request,
         errorAnswer(405, 405, "The launcher service does not take " + req.method + "."),
         std::move(extra), res);
}

void StandinServer::send(const httplib::Request& req, const ServiceRequest& request,
                         Answer answer, json recordExtra, httplib::Response& res)
{
    int delayMs = 0;
    // The override is looked up by method and by both the raw and the decoded path.
    if (const Override* change =
            service_.scenario().findOverride(request.method, request.rawPath, decodedPath(request))) {
        if (change->status)
            answer.status = *change->status;
        // A replaced body is always sent as text/plain; a status change alone leaves the body as
        // the service made it.
        if (change->body) {
            answer.body = *change->body;
            answer.contentType = "text/plain";
        }
        delayMs = change->delayMs;
        // Encryption runs after the body override, so a replaced body is what gets encrypted.
        if (change->encryption != Encryption::None) {
            const EncryptMode mode = change->encryption == Encryption::Signed ? EncryptMode::Signed
                                   : change->encryption == Encryption::WrongSignature
                                       ? EncryptMode::WrongSignature
                                       : EncryptMode::BadCipher;
            const EncryptedAnswer encrypted =
                encryptAnswer(answer.body, mode, responseIv_, timestampNow());
            answer.body = encrypted.body;
            answer.contentType = "text/plain";
            // These headers mark the answer as encrypted and carry its timestamp and signature.
            answer.headers.emplace_back("ISCRYPT", "1");
            answer.headers.emplace_back("TIMESTAMP", encrypted.timestamp);
            answer.headers.emplace_back("SIGNATURE", encrypted.signature);
        }
    }

    // The line carries the final status, after any override, and is written before the delay, so a
    // test sees it while the answer is still held back.
    if (record_ != nullptr) {
        json line{{"method", request.method},
                  {"host", request.host},
                  {"path", request.rawPath},
                  {"query", targetQuery(req.target)},
                  {"headers", headersOf(req)},
                  {"status", answer.status}};
        for (auto& [key, value] : recordExtra.items())
            line[key] = std::move(value);
        // A failed write is only reported; the answer is sent regardless.
        if (!record_->append(line))
            std::cerr << "launcher-standin: cannot write the record" << std::endl;
    }

    // The delay holds this worker thread until it ends, stop() or letDelaysGo().
    if (delayMs > 0)
        waitDelay(delayMs);
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers)
        res.set_header(name, value);
    res.set_content(answer.body, answer.contentType.c_str());
}

}  // namespace KOVA::Standin
