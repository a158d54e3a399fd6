// A small HTTPS client for the stand-in's tests: libcurl with peer and host
// verification on, against the stand-in's test CA, plus the digest and
// Base64 helpers the tests check answers with.
#pragma once

#include "support/standin_process.h"
#include "support/test_util.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cctype>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kova_test {

// result is libcurl's transfer code. status stays 0 when no response code arrived, for example on
// a timeout.
struct HttpAnswer {
    CURLcode result = CURLE_OK;
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // by lower-case name

    // Throws nlohmann::json::parse_error when the body is not JSON.
    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// One part of a multipart form: a text part, or a file part when filename is
// set (data is then the file's bytes).
struct FormField {
    std::string name;
    std::string data;
    std::string filename;
};

namespace detail {

// libcurl write callback. Returning size * count reports every byte as taken; any other count
// makes curl abort the transfer.
inline size_t collectBody(char* data, size_t size, size_t count, void* out)
{
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Called once per header line, the status line and the closing blank line included. Those two have
// no colon and are skipped.
inline size_t collectHeader(char* data, size_t size, size_t count, void* out)
{
    const std::string line(data, size * count);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        // Only the spaces after the colon are removed at the front, and only CR and LF at the end.
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of("\r\n") + 1);
        (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
    }
    // A header name seen twice keeps its last value.
    return size * count;
}

}  // namespace detail

// Sends one request to https://HOST/PATH (PATH as given, percent escapes
// untouched). form non-null: a multipart POST; rawBody non-null: a POST of
// that text. timeoutMs 0: libcurl's default.
inline HttpAnswer request(const StandinProcess& standin, const std::string& host,
                          const std::string& path, const std::vector<FormField>* form = nullptr,
                          const std::string* rawBody = nullptr,
                          const std::vector<std::string>& extraHeaders = {}, long timeoutMs = 0)
{
    // curl_global_init is not thread-safe; call_once runs it a single time, even when requests
    // come from several threads, as with std::async.
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_ALL); });

    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        throw std::runtime_error("curl_easy_init failed");
    HttpAnswer answer;
    // The path is joined as given, so percent escapes reach the server untouched.
    const std::string url = "https://" + host + path;
    const std::string ca = standin.caFile();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &detail::collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &detail::collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
    if (timeoutMs > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    // The list must outlive curl_easy_perform; it is freed after the request.
    curl_slist* headers = nullptr;
    for (const std::string& header : extraHeaders)
        headers = curl_slist_append(headers, header.c_str());
    if (headers != nullptr)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_mime* mime = nullptr;
    if (form != nullptr) {
        mime = curl_mime_init(curl);
        for (const FormField& field : *form) {
            curl_mimepart* part = curl_mime_addpart(mime);
            curl_mime_name(part, field.name.c_str());
            // curl_mime_data copies the bytes, and the explicit size lets a field carry NULs.
            curl_mime_data(part, field.data.data(), field.data.size());
            if (!field.filename.empty())
                curl_mime_filename(part, field.filename.c_str());
        }
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    } else if (rawBody != nullptr) {
        // POSTFIELDS does not copy the text, so the caller's string must live through the request.
        // The explicit size keeps NULs in the body.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, rawBody->c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(rawBody->size()));
    }
    // A transfer error such as a timeout is returned in result, not thrown, so the tests can
    // expect it.
    answer.result = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_mime_free(mime);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
}

// Requests go to the API host; postForm sends its forms to the upload host.
inline HttpAnswer get(const StandinProcess& standin, const std::string& path)
{
    return request(standin, standin.apiHost(), path);
}

inline HttpAnswer postForm(const StandinProcess& standin, const std::string& path,
                           const std::vector<FormField>& form)
{
    return request(standin, standin.uploadHost(), path, &form);
}

// Two digits per byte, high half first: 0xAB gives "ab", or "AB" with upper.
inline std::string hexOf(const unsigned char* bytes, size_t size, bool upper = false)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < size; ++i) {
        hex.push_back(digits[bytes[i] >> 4]);
        hex.push_back(digits[bytes[i] & 0x0f]);
    }
    return hex;
}

inline std::string digestHex(const EVP_MD* md, const std::string& data, bool upper = false)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // size is set to the digest length, 32 bytes for SHA-256, which makes 64 hex digits.
    EVP_Digest(data.data(), data.size(), out, &size, md, nullptr);
    return hexOf(out, size, upper);
}

inline std::string sha256Hex(const std::string& data) { return digestHex(EVP_sha256(), data); }

inline std::string base64Decode(const std::string& text)
{
    // Decoding turns 4 characters into at most 3 bytes, so text.size() bytes always suffice.
    std::string out(text.size(), '\0');
    const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
    // EVP_DecodeBlock returns -1 on characters outside Base64.
    if (size < 0)
        throw std::runtime_error("not Base64");
    // EVP_DecodeBlock counts the "=" padding as zero bytes.
    size_t padding = 0;
    // "YWI=" decodes to 3 bytes with one '=', so 3 - 1 = 2 bytes, "ab", are kept.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        ++padding;
    out.resize(static_cast<size_t>(size) - padding);
    return out;
}

}  // namespace kova_test
