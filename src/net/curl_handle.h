#pragma once
// RAII owners of libcurl's handles and the mapping of its result codes to the
// net module's exceptions. Internal to the net module. Any thread; each
// object belongs to one thread at a time.

#include <curl/curl.h>

#include <array>
#include <exception>
#include <string>

namespace tesk::net::detail {

// Runs curl_global_init once per process; every CurlHandle calls it.
void ensure_curl_initialised();

// One easy handle with an error buffer that libcurl fills on failure.
class CurlHandle {
public:
    CurlHandle();  // throws NetError when libcurl cannot make a handle
    ~CurlHandle();
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;

    CURL* get() const { return handle_; }
    // libcurl's detailed message of the last failure, or its generic text for `code`.
    std::string error_text(CURLcode code) const;

private:
    CURL* handle_;
    std::array<char, CURL_ERROR_SIZE> error_buffer_{};
};

// A curl_slist of request header lines.
class CurlHeaderList {
public:
    CurlHeaderList() = default;
    ~CurlHeaderList();
    CurlHeaderList(const CurlHeaderList&) = delete;
    CurlHeaderList& operator=(const CurlHeaderList&) = delete;

    void append(const std::string& line);  // throws NetError when out of memory
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

// The exception for a failed curl_easy_perform: TimeoutError, TlsError,
// ConnectionError or NetError.
std::exception_ptr error_for(CURLcode code, const CurlHandle& handle);

}  // namespace tesk::net::detail
