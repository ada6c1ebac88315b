#include "upstream/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <map>
#include <mutex>
#include <utility>

namespace gravlin {
namespace {

// OpenSSL's reason for the last failure on this thread, and the queue cleared.
std::string openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason ? reason : "unknown error";
}

}  // namespace

bool curl_runs_our_openssl(std::string_view curl_ssl_version, std::string_view our_openssl_version) {
  // The backend in use comes first; a build with several lists the others
  // after it, each in brackets ("(OpenSSL/3.0.19)" first: not in use).
  const std::string_view active = curl_ssl_version.substr(0, curl_ssl_version.find(' '));
  constexpr std::string_view kPrefix = "OpenSSL/";
  return !our_openssl_version.empty() && active.starts_with(kPrefix) &&
         active.substr(kPrefix.size()) == our_openssl_version;
}

Result<std::shared_ptr<const TrustStore>> TrustStore::shared(const TrustSources& sources) {
  // Loaded under the lock: two first callers must not parse the bundle twice.
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, std::shared_ptr<const TrustStore>> stores;
  const std::lock_guard lock(mutex);
  auto& slot = stores[{sources.ca_file, sources.ca_dir}];
  if (!slot) {
    auto loaded = load(sources);
    if (!loaded) {
      stores.erase({sources.ca_file, sources.ca_dir});
      return loaded;
    }
    slot = std::move(*loaded);
  }
  return slot;
}

Result<std::shared_ptr<const TrustStore>> TrustStore::load(const TrustSources& sources) {
  X509_STORE* raw = X509_STORE_new();
  if (!raw) return fail("failed to create a certificate store: " + openssl_reason());
  std::shared_ptr<const TrustStore> store(new TrustStore(raw));
  if (!sources.ca_file.empty() && X509_STORE_load_file(raw, sources.ca_file.c_str()) != 1) {
    return fail("error setting certificate file: " + sources.ca_file + ": " + openssl_reason());
  }
  // Only registers the directory: its files are read when a lookup needs them.
  if (!sources.ca_dir.empty() && X509_STORE_load_path(raw, sources.ca_dir.c_str()) != 1) {
    return fail("error setting certificate path: " + sources.ca_dir + ": " + openssl_reason());
  }
  X509_STORE_set_flags(raw, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

TrustStore::~TrustStore() { X509_STORE_free(store_); }

void TrustStore::install(SSL_CTX* ctx) const {
  // set_cert_store takes over one reference and frees the context's own store.
  X509_STORE_up_ref(store_);
  SSL_CTX_set_cert_store(ctx, store_);
}

}  // namespace gravlin
