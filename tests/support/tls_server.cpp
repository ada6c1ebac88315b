#include "tls_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace gravlin::test {
namespace {

// execv does not search PATH, so the child is given full paths to both programs.
constexpr const char* kTimeout = "/usr/bin/timeout";
constexpr const char* kOpenssl = "/usr/bin/openssl";

// The command runs through the shell with dir as its working directory and its output discarded;
// any nonzero status, including a failed cd, throws with the command text.
void run_in(const std::filesystem::path& dir, const std::string& command) {
  const std::string line = "cd '" + dir.string() + "' && " + command + " >/dev/null 2>&1";
  if (std::system(line.c_str()) != 0) {
    throw std::runtime_error("test certificate step failed: " + command);
  }
}

// The port in s_server's "ACCEPT 127.0.0.1:<port>" line, 0 until it is there.
std::uint16_t accepted_port(const std::string& output) {
  const auto at = output.find("ACCEPT ");
  if (at == std::string::npos) return 0;
  const auto eol = output.find('\n', at);
  // A line without its newline may still be half written, so 0 is returned and the caller polls
  // again.
  if (eol == std::string::npos) return 0;
  const auto colon = output.rfind(':', eol);
  if (colon == std::string::npos || colon < at) return 0;
  return static_cast<std::uint16_t>(std::stoul(output.substr(colon + 1, eol - colon - 1)));
}

}  // namespace

// Each step reads the files of the steps before it: the CA key and certificate, then the server
// key and request, the extension file, and finally the server certificate signed with the CA key.
// The untrusted pair depends on none of them.
TestCertificates::TestCertificates() {
  // P-256 keys written without a passphrase (-nodes), so s_server can load them unattended.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string names = "subjectAltName=IP:127.0.0.1,DNS:localhost";
  run_in(dir_.path(), std::string(kOpenssl) + " req -x509 " + ec +
                          " -days 2 -subj '/CN=gravlin test CA'"
                          " -addext basicConstraints=critical,CA:TRUE"
                          " -addext keyUsage=critical,keyCertSign,cRLSign"
                          " -keyout ca.key -out ca.pem");
  run_in(dir_.path(), std::string(kOpenssl) + " req " + ec +
                          " -subj /CN=localhost -keyout server.key -out server.csr");
  // The signing step takes the server certificate's names and usages from this file through
  // -extfile.
  dir_.write("server.ext", names +
                               "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                               "extendedKeyUsage=serverAuth\n");
  run_in(dir_.path(), std::string(kOpenssl) +
                          " x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                          " -days 2 -extfile server.ext -out server.pem");
  // Same subject and names as the server certificate, but self-signed, so only trust in the CA
  // tells the two apart.
  run_in(dir_.path(), std::string(kOpenssl) + " req -x509 " + ec +
                          " -days 2 -subj /CN=localhost -addext " + names +
                          " -keyout untrusted.key -out untrusted.pem");
}

TlsFileServer::TlsFileServer(const std::filesystem::path& cert,
                             const std::filesystem::path& key,
                             const std::filesystem::path& root,
                             const std::vector<std::string>& options) {
  const std::string out_path = (log_dir_.path() / "stdout").string();
  const std::string cert_s = cert.string();
  const std::string key_s = key.string();
  const std::string root_s = root.string();
  // Port 0 lets the kernel pick a free port, "-naccept 100" caps connections and timeout ends
  // everything after 300 s; the c_str pointers stay valid until execv because the strings live
  // through the fork.
  std::vector<const char*> argv = {kTimeout, "300",       kOpenssl,        "s_server",
                                   "-accept", "127.0.0.1:0", "-cert",      cert_s.c_str(),
                                   "-key",    key_s.c_str(), "-WWW",       "-naccept",
                                   "100"};
  for (const std::string& option : options) argv.push_back(option.c_str());
  argv.push_back(nullptr);
  // Read before fork so the child can tell whether the parent already exited before
  // PR_SET_PDEATHSIG was set, in which case no signal would ever arrive.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    // stdout goes to the log the parent polls; stdin and stderr go to /dev/null.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = ::open("/dev/null", O_RDWR);
    // s_server -WWW looks up requested files from its working directory, hence the chdir to root.
    if (out < 0 || null < 0 || ::chdir(root_s.c_str()) != 0) ::_exit(127);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(null, 2);
    ::execv(kTimeout, const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  pid_ = pid;

  // The log is polled every 20 ms for at most 10 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    port_ = accepted_port(read_file(out_path));
    if (port_ != 0) return;
    int status = 0;
    // With WNOHANG, waitpid returns pid_ only once the child has ended, and it is reaped by that
    // call, so pid_ is cleared to keep stop() from signalling a reused pid.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("openssl s_server exited before listening");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A throwing constructor never runs the destructor, so the child is stopped here explicitly.
  stop();
  throw std::runtime_error("openssl s_server did not report its port within 10 s");
}

TlsFileServer::~TlsFileServer() { stop(); }

void TlsFileServer::stop() {
  // pid_ is -1 after stop() or an early exit, which makes repeated stop() calls and the destructor
  // no-ops.
  if (pid_ <= 0) return;
  // `timeout` passes the signal on to openssl.
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string TlsFileServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace gravlin::test
