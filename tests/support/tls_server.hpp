// TLS fixtures for tests, made with the `openssl` command-line tool: a
// throw-away certificate authority with a server certificate for 127.0.0.1
// and localhost, a self-signed certificate that nobody trusts, and an HTTPS
// file server (`openssl s_server -WWW`) on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.hpp"

namespace gravlin::test {

// Keys and certificates in a temp dir, removed with the object.
// The constructor throws std::runtime_error when openssl fails.
class TestCertificates {
 public:
  TestCertificates();

  // The test CA's certificate (PEM): point SSL_CERT_FILE here to trust it.
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
  // Signed by the test CA, valid for IP 127.0.0.1 and DNS localhost.
  std::filesystem::path server_cert() const { return dir_.path() / "server.pem"; }
  std::filesystem::path server_key() const { return dir_.path() / "server.key"; }
  // Self-signed, same names: no CA vouches for it.
  std::filesystem::path untrusted_cert() const { return dir_.path() / "untrusted.pem"; }
  std::filesystem::path untrusted_key() const { return dir_.path() / "untrusted.key"; }

 private:
  TempDir dir_;
};

// `openssl s_server -WWW` serving the files under a directory over TLS, one
// request per connection ("HTTP/1.0 200 ok", then the file's bytes).
//
// Bounded: it is stopped (SIGTERM, then reaped) by stop() or destruction, it
// dies with the test process, it accepts at most 100 connections and it ends
// by itself after five minutes.
class TlsFileServer {
 public:
  // Starts the server and waits (at most 10 s) until it listens. Throws
  // std::runtime_error when it does not. `options` go to s_server as well
  // (e.g. "-tls1_2").
  TlsFileServer(const std::filesystem::path& cert, const std::filesystem::path& key,
                const std::filesystem::path& root, const std::vector<std::string>& options = {});
  TlsFileServer(const TlsFileServer&) = delete;
  TlsFileServer& operator=(const TlsFileServer&) = delete;
  ~TlsFileServer();

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path) const;

  void stop();

 private:
  TempDir log_dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace gravlin::test
