// libcurl, opened when the upstream client is built rather than when the process starts. Linked
// into the binary, its dependency tree (about thirty shared libraries: a second TLS stack, LDAP,
// Kerberos, SSH, RTMP) cost two thirds of the time from exec to the port file: mapping and
// relocating them. The client is built after the port file is written and before the listener
// serves, so no transfer can start before the library is open. (Opening it on a thread of its own
// during the start was tried: on two cores the port file then came 7 ms later and the first
// answer only 2 ms sooner.)
//
// Every curl call of the upstream room goes through `curl()`; the binary does not link libcurl,
// so a direct call would not link. The functions keep libcurl's own signatures (taken from
// <curl/curl.h> with decltype), so arguments are checked as before.
//
// Only a libcurl built on OpenSSL will do: the client hands curl's TLS contexts an OpenSSL
// certificate store (CURLOPT_SSL_CTX_FUNCTION), and it needs 7.85 or later (CURLOPT_PROTOCOLS_STR).
//
// Thread-safety: load_curl may be called from any thread, any number of times; the first call
// opens the library and the others wait for it and share its outcome. curl() only reads.
#pragma once

#include <curl/curl.h>

#include "base/error.hpp"

namespace qlr::upstream {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_version_info) version_info;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_multi_cleanup) multi_cleanup;
};

// Opens libcurl and initialises it (curl_global_init), once. On failure returns null and sets
// `error` (which library, and why: not found, a symbol missing, not built on OpenSSL, too old).
const CurlLibrary* load_curl(Error& error);

// The opened library. REQUIRES: load_curl succeeded.
const CurlLibrary& curl();

}  // namespace qlr::upstream
