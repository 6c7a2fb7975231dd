/*
 * Resolves libcurl's functions at run time and hands out one table of pointers to them for the
 * whole process. load_curl runs open_library under a once-flag and keeps its outcome, so a
 * recorded error is final: later calls return the same error and do not try again. curl() reads
 * that stored outcome without checking it, which is why it may only follow a load_curl that
 * returned non-null.
 */
#include "upstream/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qlr::upstream {

namespace {

// The run-time name of libcurl 4 (the ABI every libcurl 7.x and 8.x keeps).
constexpr const char* kCurlSoname = "libcurl.so.4";
// Laid out like libcurl's version_num, one byte each for major, minor and patch, so integers
// compare in version order: 7.84.0 is 0x075400 and falls below this.
constexpr unsigned kOldestVersion = 0x075500;  // 7.85.0

struct Loaded {
  CurlLibrary api{};
  std::optional<Error> error;
};

// Looks up `name` into `slot`; false when the library lacks it.
template <class Fn>
bool bind(void* library, const char* name, Fn& slot, std::string& missing) {
  // Fn is deduced from the table's field, so the symbol gets the signature declared in
  // <curl/curl.h>. Only the name string ties the two together: a name paired with the wrong field
  // can still compile if the cast allows it.
  slot = reinterpret_cast<Fn>(::dlsym(library, name));
  if (!slot) missing = name;
  return slot != nullptr;
}

Loaded open_library() {
  Loaded out;
  const auto fail = [&out](std::string what, std::string why) {
    out.error = Error{std::move(what), {std::move(why)}};
    return std::move(out);
  };
  // Never closed: curl's threads and handles live as long as the process.
  void* lib = ::dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return fail(std::string("cannot open ") + kCurlSoname, why ? why : "unknown reason");
  }
  CurlLibrary& c = out.api;
  std::string missing;
  // The chain stops at the first symbol not found, so `missing` names that one and the slots after
  // it stay null.
  const bool complete = bind(lib, "curl_global_init", c.global_init, missing) &&
                        bind(lib, "curl_version_info", c.version_info, missing) &&
                        bind(lib, "curl_easy_init", c.easy_init, missing) &&
                        bind(lib, "curl_easy_setopt", c.easy_setopt, missing) &&
                        bind(lib, "curl_easy_getinfo", c.easy_getinfo, missing) &&
                        bind(lib, "curl_easy_pause", c.easy_pause, missing) &&
                        bind(lib, "curl_easy_cleanup", c.easy_cleanup, missing) &&
                        bind(lib, "curl_easy_strerror", c.easy_strerror, missing) &&
                        bind(lib, "curl_slist_append", c.slist_append, missing) &&
                        bind(lib, "curl_slist_free_all", c.slist_free_all, missing) &&
                        bind(lib, "curl_multi_init", c.multi_init, missing) &&
                        bind(lib, "curl_multi_setopt", c.multi_setopt, missing) &&
                        bind(lib, "curl_multi_add_handle", c.multi_add_handle, missing) &&
                        bind(lib, "curl_multi_remove_handle", c.multi_remove_handle, missing) &&
                        bind(lib, "curl_multi_socket_action", c.multi_socket_action, missing) &&
                        bind(lib, "curl_multi_info_read", c.multi_info_read, missing) &&
                        bind(lib, "curl_multi_strerror", c.multi_strerror, missing) &&
                        bind(lib, "curl_multi_cleanup", c.multi_cleanup, missing);
  if (!complete)
    return fail(std::string(kCurlSoname) + " is not a usable libcurl", missing + " missing");

  const curl_version_info_data* info = c.version_info(CURLVERSION_NOW);
  // ssl_version is null in a libcurl without TLS; the empty view stands for that and is reported
  // as "none" below.
  const std::string_view tls = info && info->ssl_version ? info->ssl_version : "";
  if (!info || info->version_num < kOldestVersion) {
    return fail(
        std::string(kCurlSoname) + " is too old",
        std::string("version ") + (info ? info->version : "unknown") + ", 7.85.0 or later needed");
  }
  // The slash is part of the test: "OpenSSL/3.0.2" passes, "GnuTLS/3.7.3" does not.
  if (!tls.starts_with("OpenSSL/")) {
    return fail(std::string(kCurlSoname) + " is not built on OpenSSL",
                "its TLS library is " + std::string(tls.empty() ? "none" : tls));
  }
  // Comes last, so a library refused for its version or TLS backend is never initialised.
  if (const CURLcode rc = c.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return fail("cannot initialise libcurl", c.easy_strerror(rc));
  }
  return out;
}

std::once_flag loaded_once;
Loaded* loaded = nullptr;  // set once under loaded_once, never freed

}  // namespace

const CurlLibrary* load_curl(Error& error) {
  std::call_once(loaded_once, [] { loaded = new Loaded(open_library()); });
  // call_once has returned, so `loaded` is set and no longer changes; reading it needs no lock.
  if (loaded->error) {
    error = *loaded->error;
    return nullptr;
  }
  return &loaded->api;
}

const CurlLibrary& curl() {
  return loaded->api;
}

}  // namespace qlr::upstream
