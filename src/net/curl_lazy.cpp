// libcurl, loaded when the first transfer needs it instead of when the program starts.
//
// Linking libcurl directly makes the dynamic loader map it and its ~30 dependencies (TLS,
// Kerberos, LDAP, SSH, IDN, PKCS#11) and run their constructors in every process, which costs
// more than everything else `quelt version` does. The HTTP client is the only user of libcurl, and
// these are the only libcurl functions it calls: each resolves the real function from the shared
// library on its first use. When libcurl cannot be loaded, the handles come back null and the
// calls fail, which the client reports as its own errors.
#include <curl/curl.h>
#include <dlfcn.h>

#include "net/curl_lazy.h"

#include "base/log.h"

namespace quelt::net {
namespace {

// The library's ABI name, stable since libcurl 7.16.
constexpr const char* kLibcurl = "libcurl.so.4";

template <class F>
void Resolve(void* handle, const char* name, F*& fn) {
  fn = reinterpret_cast<F*>(dlsym(handle, name));
}

// Every member is null when the library or one of its functions is missing, so a partly loaded
// libcurl is never used.
curl_detail::Libcurl Load() {
  curl_detail::Libcurl lib{};
  void* h = dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = dlerror();
    log::Error("cannot load libcurl", "library", kLibcurl, "error", why ? why : "unknown");
    return lib;
  }
  Resolve(h, "curl_global_init", lib.global_init);
  Resolve(h, "curl_easy_init", lib.easy_init);
  Resolve(h, "curl_easy_cleanup", lib.easy_cleanup);
  Resolve(h, "curl_easy_setopt", lib.easy_setopt);
  Resolve(h, "curl_easy_getinfo", lib.easy_getinfo);
  Resolve(h, "curl_easy_pause", lib.easy_pause);
  Resolve(h, "curl_easy_strerror", lib.easy_strerror);
  Resolve(h, "curl_slist_append", lib.slist_append);
  Resolve(h, "curl_slist_free_all", lib.slist_free_all);
  Resolve(h, "curl_multi_init", lib.multi_init);
  Resolve(h, "curl_multi_cleanup", lib.multi_cleanup);
  Resolve(h, "curl_multi_setopt", lib.multi_setopt);
  Resolve(h, "curl_multi_add_handle", lib.multi_add_handle);
  Resolve(h, "curl_multi_remove_handle", lib.multi_remove_handle);
  Resolve(h, "curl_multi_perform", lib.multi_perform);
  Resolve(h, "curl_multi_poll", lib.multi_poll);
  Resolve(h, "curl_multi_wakeup", lib.multi_wakeup);
  Resolve(h, "curl_multi_info_read", lib.multi_info_read);
  Resolve(h, "curl_multi_strerror", lib.multi_strerror);
  const void* all[] = {
      reinterpret_cast<void*>(lib.global_init),
      reinterpret_cast<void*>(lib.easy_init),
      reinterpret_cast<void*>(lib.easy_cleanup),
      reinterpret_cast<void*>(lib.easy_setopt),
      reinterpret_cast<void*>(lib.easy_getinfo),
      reinterpret_cast<void*>(lib.easy_pause),
      reinterpret_cast<void*>(lib.easy_strerror),
      reinterpret_cast<void*>(lib.slist_append),
      reinterpret_cast<void*>(lib.slist_free_all),
      reinterpret_cast<void*>(lib.multi_init),
      reinterpret_cast<void*>(lib.multi_cleanup),
      reinterpret_cast<void*>(lib.multi_setopt),
      reinterpret_cast<void*>(lib.multi_add_handle),
      reinterpret_cast<void*>(lib.multi_remove_handle),
      reinterpret_cast<void*>(lib.multi_perform),
      reinterpret_cast<void*>(lib.multi_poll),
      reinterpret_cast<void*>(lib.multi_wakeup),
      reinterpret_cast<void*>(lib.multi_info_read),
      reinterpret_cast<void*>(lib.multi_strerror),
  };
  for (const void* fn : all) {
    if (fn == nullptr) {
      log::Error("cannot load libcurl", "library", kLibcurl, "error", "a function is missing");
      return curl_detail::Libcurl{};
    }
  }
  return lib;
}


}  // namespace

namespace curl_detail {

// Loaded once, on first use; the library stays loaded for the life of the process.
const Libcurl& Lib() {
  static const Libcurl lib = Load();
  return lib;
}

}  // namespace curl_detail
}  // namespace quelt::net

using quelt::net::curl_detail::Lib;

extern "C" {

CURLcode curl_global_init(long flags) {
  return Lib().global_init ? Lib().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() { return Lib().easy_init ? Lib().easy_init() : nullptr; }

void curl_easy_cleanup(CURL* handle) {
  if (Lib().easy_cleanup) Lib().easy_cleanup(handle);
}

CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  return Lib().easy_pause ? Lib().easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  return Lib().easy_strerror ? Lib().easy_strerror(code) : "libcurl is not available";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return Lib().slist_append ? Lib().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (Lib().slist_free_all) Lib().slist_free_all(list);
}

CURLM* curl_multi_init() { return Lib().multi_init ? Lib().multi_init() : nullptr; }

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return Lib().multi_cleanup ? Lib().multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  return Lib().multi_add_handle ? Lib().multi_add_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  return Lib().multi_remove_handle ? Lib().multi_remove_handle(multi, handle)
                                   : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return Lib().multi_perform ? Lib().multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra_fds[], unsigned int extra_nfds,
                          int timeout_ms, int* ret) {
  return Lib().multi_poll ? Lib().multi_poll(multi, extra_fds, extra_nfds, timeout_ms, ret)
                          : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  return Lib().multi_wakeup ? Lib().multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  return Lib().multi_info_read ? Lib().multi_info_read(multi, queued) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  return Lib().multi_strerror ? Lib().multi_strerror(code) : "libcurl is not available";
}

}  // extern "C"
