/*
 * Opens libcurl at run time and fills one process-wide table of its entry points, with the curl
 * headers supplying only the types. load resolves each symbol in a fixed order, stops at the first
 * absent one and names it in the error, then runs global initialisation. curlApi keeps whatever
 * load returned, success or failure, in a function-local static, so the load and the global init
 * happen at most once and a failed load is reported again on every later call.
 */
#include "gonka/curl_api.hpp"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace kov::gonka {

namespace {

template <class Fn>
bool resolve(void* lib, const char* name, Fn& out, std::string& missing) {
    // A missing symbol leaves the pointer null and records its name, which ends the && chain in
    // load at that symbol.
    out = reinterpret_cast<Fn>(::dlsym(lib, name));
    if (!out) missing = name;
    return out != nullptr;
}

Result<const CurlApi*> load() {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = ::dlerror();
        return Error(std::string("libcurl unavailable: ") + (why ? why : "cannot load libcurl.so.4"));
    }
    static CurlApi api;
    std::string missing;
    bool ok = resolve(lib, "curl_global_init", api.global_init, missing) &&
              resolve(lib, "curl_easy_init", api.easy_init, missing) &&
              resolve(lib, "curl_easy_setopt", api.easy_setopt, missing) &&
              resolve(lib, "curl_easy_perform", api.easy_perform, missing) &&
              resolve(lib, "curl_easy_getinfo", api.easy_getinfo, missing) &&
              resolve(lib, "curl_easy_cleanup", api.easy_cleanup, missing) &&
              resolve(lib, "curl_easy_reset", api.easy_reset, missing) &&
              resolve(lib, "curl_easy_strerror", api.easy_strerror, missing) &&
              resolve(lib, "curl_slist_append", api.slist_append, missing) &&
              resolve(lib, "curl_slist_free_all", api.slist_free_all, missing) &&
              resolve(lib, "curl_url", api.url, missing) &&
              resolve(lib, "curl_url_cleanup", api.url_cleanup, missing) &&
              resolve(lib, "curl_url_set", api.url_set, missing) &&
              resolve(lib, "curl_url_get", api.url_get, missing) && resolve(lib, "curl_free", api.free, missing) &&
              resolve(lib, "curl_url_strerror", api.url_strerror, missing) &&
              resolve(lib, "curl_getdate", api.getdate, missing);
    if (!ok) return Error("libcurl unavailable: no symbol " + missing);
    // Only reached once every pointer in the table is set, so global_init is never called through
    // null.
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return Error("libcurl unavailable: initialisation failed");
    return &api;
}

}  // namespace

Result<const CurlApi*> curlApi() {
    // Loaded once; the library stays mapped for the life of the process.
    static const Result<const CurlApi*> api = load();
    return api;
}

}  // namespace kov::gonka
