// The root certificates that upstream TLS peers are verified against, read
// and parsed once per process and shared by every connection.
//
// Left to itself, libcurl's OpenSSL backend builds a fresh TLS context for
// each new connection and parses the whole CA bundle into it: on the thread
// that drives the transfers, a tenth of a second or more per connection. A
// TrustStore is one reference-counted OpenSSL X509_STORE that each of those
// contexts takes instead (install()), so no connection reads a file for its
// roots.
//
// That crosses from our code into libcurl's: it is only sound when libcurl's
// TLS backend is the very OpenSSL this program links. curl_runs_our_openssl()
// decides that from what both libraries report; when it says no, the client
// lets each connection read its roots itself, as libcurl does by default.
//
// Thread-safety: a TrustStore is immutable once loaded and OpenSSL locks its
// stores internally, so any number of threads may verify against it at once.
// shared() may be called from any thread.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"

namespace gravlin {

// Where the roots come from, as libcurl names them.
struct TrustSources {
  // A PEM bundle, parsed whole when the store is loaded; empty: none.
  std::string ca_file;
  // A directory of hashed certificate links, looked up by subject name when
  // a chain needs an issuer not in the bundle; empty: none.
  std::string ca_dir;

  bool operator==(const TrustSources&) const = default;
};

// Whether libcurl's TLS backend is the OpenSSL this program runs with, the
// condition for handing libcurl's contexts a store of ours.
// @param curl_ssl_version curl_version_info()'s ssl_version, e.g.
//        "OpenSSL/3.0.19"; in a build with several backends the ones not in
//        use are in brackets, e.g. "(OpenSSL/3.0.19) GnuTLS/3.7.9".
// @param our_openssl_version OpenSSL_version(OPENSSL_VERSION_STRING) of the
//        library this program runs with, e.g. "3.0.19".
// @return true only when the active backend is OpenSSL of exactly that
//         version (one library in the process, so one X509_STORE layout).
bool curl_runs_our_openssl(std::string_view curl_ssl_version, std::string_view our_openssl_version);

// The roots of one TrustSources, with the verification flags libcurl puts on
// the stores it builds itself: chains are built from trusted certificates
// first, and any certificate of the store may end a chain (an intermediate
// counts as a trust anchor), so a peer passes exactly when it would without
// the shared store.
class TrustStore {
 public:
  // The store for `sources`: loaded by the first call for them, kept for the
  // life of the process and shared by every later call for the same sources.
  // A failed load is not kept: the next call tries again.
  // @return the store, or an Error naming the bundle that could not be read.
  static Result<std::shared_ptr<const TrustStore>> shared(const TrustSources& sources);

  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
  ~TrustStore();

  // Makes `ctx` verify peers against this store. The context takes a
  // reference of its own, so it may outlive this object.
  void install(SSL_CTX* ctx) const;

 private:
  explicit TrustStore(X509_STORE* store) : store_(store) {}
  static Result<std::shared_ptr<const TrustStore>> load(const TrustSources& sources);

  X509_STORE* const store_;  // one reference, ours
};

}  // namespace gravlin
