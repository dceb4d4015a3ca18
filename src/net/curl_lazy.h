// libcurl, loaded when the first transfer needs it (curl_lazy.cpp). The library's variadic option
// and query functions are reached through these typed calls, which pass each argument on with the
// exact type libcurl reads for it; everything else keeps libcurl's own names.
#pragma once

#include <curl/curl.h>

namespace quelt::net::curl_detail {

// The functions of the loaded library; every member is null when it could not be loaded.
struct Libcurl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_pause)(CURL*, int);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  const char* (*multi_strerror)(CURLMcode);
};

const Libcurl& Lib();

template <class T>
CURLcode EasySetopt(CURL* handle, CURLoption option, T value) {
  return Lib().easy_setopt ? Lib().easy_setopt(handle, option, value) : CURLE_FAILED_INIT;
}

// Every query writes through one pointer of the type the query names.
template <class T>
CURLcode EasyGetinfo(CURL* handle, CURLINFO info, T* out) {
  return Lib().easy_getinfo ? Lib().easy_getinfo(handle, info, out) : CURLE_FAILED_INIT;
}

template <class T>
CURLMcode MultiSetopt(CURLM* multi, CURLMoption option, T value) {
  return Lib().multi_setopt ? Lib().multi_setopt(multi, option, value) : CURLM_INTERNAL_ERROR;
}

}  // namespace quelt::net::curl_detail
