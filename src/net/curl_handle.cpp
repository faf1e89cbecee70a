/*
 * Owns libcurl's easy handles and header lists, and turns a failed result code into a typed
 * exception. Creating a handle first runs the process-wide setup, then attaches an error buffer
 * that error_text reads later. error_for needs the handle that failed, still alive, because its
 * TLS and connection branches quote that buffer.
 */
#include "net/curl_handle.h"

#include <mutex>

#include "net/errors.h"

namespace tesk::net::detail {

void ensure_curl_initialised() {
    static std::once_flag once;
    // When the lambda throws, call_once leaves the flag unset, so the next caller tries the setup
    // again.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw NetError("Cannot initialise libcurl");
        }
    });
}

CurlHandle::CurlHandle() {
    ensure_curl_initialised();
    handle_ = curl_easy_init();
    if (handle_ == nullptr) throw NetError("Cannot create a libcurl handle");
    // libcurl keeps this pointer and writes through it, so the buffer must stay at one address for
    // as long as the handle is used; the deleted copy operations see to that.
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, error_buffer_.data());
}

CurlHandle::~CurlHandle() {
    curl_easy_cleanup(handle_);
}

std::string CurlHandle::error_text(CURLcode code) const {
    if (error_buffer_[0] != '\0') return error_buffer_.data();
    return curl_easy_strerror(code);
}

CurlHeaderList::~CurlHeaderList() {
    curl_slist_free_all(list_);
}

void CurlHeaderList::append(const std::string& line) {
    // A failed append returns null and leaves the old list intact, so list_ is replaced only after
    // the check and the destructor can still free it.
    curl_slist* extended = curl_slist_append(list_, line.c_str());
    if (extended == nullptr) throw NetError("Out of memory for request headers");
    list_ = extended;
}

std::exception_ptr error_for(CURLcode code, const CurlHandle& handle) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return std::make_exception_ptr(TimeoutError("Request timed out"));
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
            return std::make_exception_ptr(
                TlsError("TLS handshake failed: " + handle.error_text(code)));
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return std::make_exception_ptr(
                ConnectionError("Connection failed: " + handle.error_text(code)));
        default:
            // The detailed text of other failures can quote the URL, query included.
            return std::make_exception_ptr(
                NetError(std::string("Request failed: ") + curl_easy_strerror(code)));
    }
}

}  // namespace tesk::net::detail
