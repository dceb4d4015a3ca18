/* An empty program that links libcurl, OpenSSL and SQLite the way quelt does: each library is
 * referenced (so the linker keeps it as needed) but nothing is called. Spawning it measures what
 * the dynamic loader alone costs for those libraries; version_bench.cpp compares it with
 * /bin/true and with `quelt version`. */
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sqlite3.h>

static void* volatile kept[] = {(void*)&curl_version, (void*)&OpenSSL_version_num,
                                (void*)&SSL_CTX_new, (void*)&sqlite3_libversion};

int main(void) { return kept[0] == 0; }
