// libcurl, loaded on the first request rather than at start-up: the library
// and its dependencies are some thirty shared objects, which would otherwise
// be mapped and relocated by every command, even `kov-mcp --version`.
#pragma once

#include <curl/curl.h>

#include "base/error.hpp"

namespace kov::gonka {

// The libcurl entry points the client uses.
struct CurlApi {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL* handle);
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
    void (*easy_cleanup)(CURL* handle);
    void (*easy_reset)(CURL* handle);
    const char* (*easy_strerror)(CURLcode code);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);
    CURLU* (*url)();
    void (*url_cleanup)(CURLU* url);
    CURLUcode (*url_set)(CURLU* url, CURLUPart part, const char* content, unsigned int flags);
    CURLUcode (*url_get)(const CURLU* url, CURLUPart part, char** content, unsigned int flags);
    void (*free)(void* p);
    const char* (*url_strerror)(CURLUcode code);
    time_t (*getdate)(const char* text, const time_t* unused);
};

// The loaded and initialised library; the same answer on every call.
Result<const CurlApi*> curlApi();

}  // namespace kov::gonka
