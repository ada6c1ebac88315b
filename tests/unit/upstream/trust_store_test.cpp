/*
 * Tests two things: how curl's SSL version string is matched against the program's own OpenSSL
 * version, and how `TrustStore::shared` builds stores from trust sources. Equal sources return the
 * same store. A failed load is reported with the file path and is not cached.
 */
#include "upstream/trust_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "temp_dir.hpp"
#include "tls_server.hpp"

namespace gravlin {
namespace {

TEST(TrustStoreTest, SharedOnlyWithTheOpensslThisProgramRuns) {
  // A store handed to a different TLS library, or to another copy of
  // OpenSSL, would be read with the wrong layout.
  struct Row {
    const char* curl_ssl_version;
    const char* ours;
    bool shared;
  };
  // Only an exact version match counts: "3.0.1" must not match as a prefix of "3.0.19", a "+quic"
  // suffix fails, and a backend in brackets is ignored.
  const Row rows[] = {
      {"OpenSSL/3.0.19", "3.0.19", true},
      {"OpenSSL/3.0.18", "3.0.19", false},
      {"OpenSSL/3.0.1", "3.0.19", false},
      {"OpenSSL/1.1.1w", "3.0.19", false},
      {"OpenSSL/3.0.19+quic", "3.0.19", false},
      {"GnuTLS/3.7.9", "3.0.19", false},
      {"NSS/3.87", "3.0.19", false},
      {"LibreSSL/3.8.2", "3.0.19", false},
      {"BoringSSL", "3.0.19", false},
      // Several backends: the one in use first, the others in brackets.
      {"OpenSSL/3.0.19 (GnuTLS/3.7.9)", "3.0.19", true},
      {"(OpenSSL/3.0.19) GnuTLS/3.7.9", "3.0.19", false},
      {"", "3.0.19", false},
      {"OpenSSL/", "", false},
  };
  for (const Row& row : rows) {
    // Names the failing row in the output, since the loop checks every row in one test.
    SCOPED_TRACE(std::string(row.curl_ssl_version) + " / " + row.ours);
    EXPECT_EQ(curl_runs_our_openssl(row.curl_ssl_version, row.ours), row.shared);
  }
}

TEST(TrustStoreTest, OneStorePerSourcesAndAFailedLoadIsNotKept) {
  test::TestCertificates certs;
  test::TempDir dir;
  const TrustSources sources{.ca_file = (dir.path() / "roots.pem").string(), .ca_dir = ""};

  // The bundle file does not exist yet, so this load must fail.
  const auto missing = TrustStore::shared(sources);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("error setting certificate file: " + sources.ca_file))
      << missing.error().message;

  // Once the file is written, the same sources load, which shows the earlier failure was not kept.
  dir.write("roots.pem", test::read_file(certs.ca_file()));
  const auto first = TrustStore::shared(sources);
  ASSERT_TRUE(first) << first.error().message;
  const auto again = TrustStore::shared(sources);
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());

  // A different `ca_dir` makes different sources, so a separate store is built.
  const auto other = TrustStore::shared({.ca_file = sources.ca_file, .ca_dir = dir.str()});
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_NE(first->get(), other->get());
}

TEST(TrustStoreTest, BundleWithoutCertificatesIsAnError) {
  test::TempDir dir;
  // A file that has text but no certificate fails with the same message prefix as a missing file.
  const auto path = dir.write("empty.pem", "no certificate in here\n");
  const auto store = TrustStore::shared({.ca_file = path.string(), .ca_dir = ""});
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().message.starts_with("error setting certificate file: " + path.string()))
      << store.error().message;
}

}  // namespace
}  // namespace gravlin
