// The proxy end to end against origins over TLS on loopback, with a test CA
// that the proxy trusts through SSL_CERT_FILE: nghttpd as an origin that
// speaks HTTP/2 only, and nginx as one that offers "h2" by ALPN or not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/proxy_fixture.hpp"

// The test's own environment, passed to posix_spawnp so that each origin daemon inherits it
// unchanged.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using e2e::ProxyRun;
using e2e::readReply;
using e2e::Socket;

namespace fs = std::filesystem;

// A directory with a test CA and a certificate for "localhost" signed by it,
// and a document root for the origins.
class Site {
 public:
  Site() {
    // mkdtemp replaces the XXXXXX in this buffer in place, so each Site gets its own directory,
    // which its destructor removes with everything in it.
    char dirTemplate[] = "/tmp/qf-e2e-h2-XXXXXX";
    dir_ = mkdtemp(dirTemplate);
    fs::create_directories(dir_ / "www");
    // The subjectAltName makes the server certificate valid for "localhost", the host that
    // origin() puts in every URL.
    std::ofstream(dir_ / "san.ext") << "subjectAltName=DNS:localhost\n";
    const std::string d = dir_.string();
    // A fresh P-256 key for each certificate; -nodes leaves the key unencrypted so that the
    // daemons can load it without a passphrase.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The order matters: the self-signed CA first, then the server key and CSR, then the CA signs
    // the CSR with the SAN file, which needs both earlier outputs.
    const std::string commands[] = {
        "openssl req -x509" + key + " -keyout " + d + "/ca.key -out " + d +
            "/ca.pem -days 2 -subj /CN=QfE2eCA -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign",
        "openssl req" + key + " -keyout " + d + "/server.key -out " + d +
            "/server.csr -subj /CN=localhost",
        "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/san.ext",
    };
    for (const auto& command : commands) {
      // Output is discarded, so a failing command shows only as a failed expectation naming it;
      // the constructor carries on either way.
      EXPECT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
    }
  }
  ~Site() { fs::remove_all(dir_); }

  fs::path dir() const { return dir_; }
  // Paths are relative to the Site directory, not to the document root that put() writes into.
  std::string file(const std::string& rel) const { return (dir_ / rel).string(); }
  void put(const std::string& rel, const std::string& bytes) const {
    // Binary mode keeps the bytes exactly as given, so tests can compare bodies byte for byte.
    std::ofstream(dir_ / "www" / rel, std::ios::binary) << bytes;
  }
  // The proxy's environment: the test CA as the trust store.
  std::vector<e2e::WrapperRun::Env> proxyEnv() const {
    // As with the variable in the last test, nullopt leaves SSL_CERT_DIR unset, so the proxy's
    // trust store comes from the test CA file.
    return {{"SSL_CERT_FILE", file("ca.pem")}, {"SSL_CERT_DIR", std::nullopt}};
  }

 private:
  fs::path dir_;
};

// A server process that this test started, stopped by its pid.
class Daemon {
 public:
  // Stdin is /dev/null, stdout and stderr both go to logFile, and the process runs in cwd; the
  // constructor returns only once the port accepts connections or e2e::kWait has passed.
  Daemon(const std::vector<std::string>& argv, const std::string& cwd, const std::string& logFile,
         uint16_t port)
      : log_(logFile) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // This must follow the open of descriptor 1, since it copies that descriptor onto 2.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> args;
    // posix_spawnp takes non-const char pointers; argv's strings outlive the call, so pointing
    // into them is enough.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawnp reports failure by its return value, not by pid_; -1 then stops both the
    // readiness loop and the destructor's kill.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_GT(pid_, 0) << argv[0];
    // Ready once it takes connections.
    Socket probe;
    const auto deadline = std::chrono::steady_clock::now() + e2e::kWait;
    // Each attempt waits up to 200 ms, with a 20 ms sleep between attempts, until e2e::kWait has
    // passed.
    while (pid_ > 0 && !probe.connect(port, "127.0.0.1", 200ms) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    // open() holds only if one of the connects above succeeded.
    EXPECT_TRUE(probe.open()) << argv[0] << " does not listen";
  }
  // SIGTERM and then waitpid, which reaps the child so that it has stopped before the test goes
  // on. Tests declare the Daemon after the Site, so it is destroyed first, while the directory
  // still exists.
  ~Daemon() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // Reads the whole log again on each call, so it shows what the daemon has written so far.
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The HTTP/2 connections nghttpd served: the session ids of its verbose
  // log that received SETTINGS (the readiness probe got an id too, and
  // closed without a frame).
  std::size_t sessions() const {
    std::set<std::string> ids;
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("[id=", 0) == 0 && line.find("recv SETTINGS frame") != std::string::npos)
        ids.insert(line.substr(0, line.find(']')));
    }
    return ids.size();
  }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

std::unique_ptr<Daemon> startNghttpd(const Site& site, uint16_t port,
                                     std::vector<std::string> extra = {}) {
  // -v makes nghttpd log frames and header fields, which sessions() and the tests search.
  std::vector<std::string> argv = {"nghttpd", "-v", "-a", "127.0.0.1", "-d", site.file("www")};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The port, key and certificate come last, after any extra options.
  argv.insert(argv.end(), {std::to_string(port), site.file("server.key"), site.file("server.pem")});
  return std::make_unique<Daemon>(argv, site.dir().string(), site.file("nghttpd.log"), port);
}

// nginx as an origin that packs text answers with gzip when asked to, and
// offers "h2" by ALPN only with `http2`. Its access log says which
// protocol each request came by.
std::unique_ptr<Daemon> startNginx(const Site& site, uint16_t port, bool http2) {
  const std::string d = site.dir().string();
  // daemon off and master_process off keep nginx in the foreground as the spawned pid, so Daemon's
  // SIGTERM stops the server itself. The log_format writes "protocol status uri", which the tests
  // compare exactly. gzip_min_length 1 packs even small bodies, and the types block maps .txt to
  // text/plain so that gzip_types applies.
  std::ofstream(site.file("nginx.conf"))
      << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d
      << "/nginx-error.log;\nevents {}\nhttp {\n  log_format p '$server_protocol $status $uri';\n"
      << "  access_log " << d << "/access.log p;\n  gzip on;\n  gzip_min_length 1;\n"
      << "  gzip_types text/plain;\n  types { text/plain txt; }\n  server {\n    listen 127.0.0.1:"
      << port << " ssl" << (http2 ? " http2" : "") << ";\n    ssl_certificate " << d
      << "/server.pem;\n    ssl_certificate_key " << d << "/server.key;\n    root " << d
      << "/www;\n  }\n}\n";
  // -p makes the Site directory nginx's prefix.
  std::vector<std::string> argv = {"nginx", "-p", d, "-c", site.file("nginx.conf")};
  return std::make_unique<Daemon>(argv, d, site.file("nginx.out"), port);
}

// Empty when the file cannot be read.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string origin(uint16_t port) {
  return "https://localhost:" + std::to_string(port);
}

// The absolute-form target is what a client sends to a forward proxy.
std::string get(const std::string& url) {
  return "GET " + url + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The i / 977 term shifts the 26-letter cycle, so the text does not repeat every 26 bytes. At i
  // = 977 the letter is ('a' + (6839 + 1) % 26) = 'c', where 6839 % 26 alone would give 'b'.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 977) % 26);
  return s;
}

std::string field(const std::string& head, const std::string& name) {
  // Searching with the leading CRLF skips the status line and matches only a whole field name,
  // case-sensitively. The + 4 steps over that CRLF and ": ": for "\r\nContent-Encoding: gzip\r\n"
  // it lands on "gzip". The result is empty when the field is absent.
  std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

TEST(E2eProxyH2, GetAndPostTravelOverHttp2AndTheLogShowsTheStatus) {
  Site site;
  site.put("hello.txt", "hello over h2\n");
  const uint16_t port = e2e::freePort();
  // --echo-upload makes nghttpd answer a request with its own body, which the POST below relies
  // on.
  auto origin2 = startNghttpd(site, port, {"--echo-upload"});
  ProxyRun proxy(site.proxyEnv());

  Socket s = proxy.connect();
  ASSERT_TRUE(s.send(get(origin(port) + "/hello.txt")));
  e2e::Reply got = readReply(s);
  // 15 is the length of "HTTP/1.1 200 OK": the client speaks HTTP/1.1 even though the origin
  // speaks HTTP/2.
  EXPECT_EQ(got.head.substr(0, 15), "HTTP/1.1 200 OK") << got.head;
  EXPECT_EQ(got.body, "hello over h2\n");
  EXPECT_TRUE(proxy.waitForLog("   200 OK\n")) << proxy.messages();

  const std::string body = "name=value&more=1";
  // This reuses the same client connection, so the first answer must have left it open.
  ASSERT_TRUE(s.send("POST " + origin(port) + "/echo HTTP/1.1\r\nHost: localhost\r\n" +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  e2e::Reply echoed = readReply(s);
  EXPECT_EQ(echoed.head.substr(0, 15), "HTTP/1.1 200 OK") << echoed.head;
  EXPECT_EQ(echoed.body, body);
  // The origin saw HTTP/2 frames with the request's pseudo-header fields.
  const std::string log = origin2->log();
  // The -v log shows the request's HTTP/2 pseudo-header fields.
  EXPECT_NE(log.find(":method: POST"), std::string::npos) << log.substr(0, 4000);
  EXPECT_NE(log.find(":authority: localhost"), std::string::npos);
  EXPECT_NE(log.find("user-agent: Quarnfell-h2/1.0"), std::string::npos);
}

TEST(E2eProxyH2, LargeBodiesStreamBothWays) {
  Site site;
  // 12 << 20 is 12 MiB.
  const std::string big = pattern(12 << 20);
  site.put("big.bin", big);
  const uint16_t port = e2e::freePort();
  auto origin2 = startNghttpd(site, port, {"--echo-upload"});
  ProxyRun proxy(site.proxyEnv());

  Socket down = proxy.connect();
  ASSERT_TRUE(down.send(get(origin(port) + "/big.bin")));
  e2e::Reply got = readReply(down);
  EXPECT_TRUE(got.complete);
  EXPECT_EQ(got.body.size(), big.size());
  EXPECT_TRUE(got.body == big) << "the downloaded body differs";

  Socket up = proxy.connect();
  const std::string upload = pattern(9 << 20);
  // The upload goes from its own thread while this one reads the echo, which can begin before the
  // upload ends; with both on one thread, full socket buffers could stall both sides.
  std::thread sender([&] {
    up.send("PUT " + origin(port) + "/up HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
            std::to_string(upload.size()) + "\r\n\r\n");
    up.send(upload);
  });
  e2e::Reply echoed = readReply(up);
  sender.join();
  EXPECT_TRUE(echoed.complete);
  EXPECT_EQ(echoed.body.size(), upload.size());
  EXPECT_TRUE(echoed.body == upload) << "the echoed body differs";
  // Both client connections, the download and the upload, must have gone over a single upstream
  // HTTP/2 session.
  EXPECT_EQ(origin2->sessions(), 1u);
}

TEST(E2eProxyH2, FiftyConcurrentRequestsShareOneConnection) {
  Site site;
  for (int i = 0; i < 50; ++i) site.put("f" + std::to_string(i), "file " + std::to_string(i));
  const uint16_t port = e2e::freePort();
  auto origin2 = startNghttpd(site, port);
  ProxyRun proxy(site.proxyEnv());

  // All at once, before the proxy knows that the origin speaks HTTP/2: the
  // first dial's connection carries every request.
  std::vector<Socket> clients;
  // All 50 connect first and all 50 send before any reply is read, so every request reaches the
  // proxy before the first upstream dial has finished.
  for (int i = 0; i < 50; ++i) clients.push_back(proxy.connect());
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(clients[i].send(get(origin(port) + "/f" + std::to_string(i))));
  for (int i = 0; i < 50; ++i) {
    e2e::Reply r = readReply(clients[i]);
    EXPECT_EQ(r.body, "file " + std::to_string(i)) << r.head;
  }
  EXPECT_EQ(origin2->sessions(), 1u) << "upstream TLS connections";
}

TEST(E2eProxyH2, GzipAnswerIsUnpackedUnlessTheClientAskedForIt) {
  Site site;
  const std::string text = pattern(5000);
  site.put("text.txt", text);
  const uint16_t port = e2e::freePort();
  auto nginx = startNginx(site, port, true);
  ProxyRun proxy(site.proxyEnv());

  Socket s = proxy.connect();
  ASSERT_TRUE(s.send(get(origin(port) + "/text.txt")));
  e2e::Reply plain = readReply(s);
  EXPECT_EQ(plain.head.substr(0, 15), "HTTP/1.1 200 OK") << plain.head;
  // The client did not ask for gzip, so the proxy must pass the body on already unpacked, without
  // Content-Encoding.
  EXPECT_EQ(field(plain.head, "Content-Encoding"), "");
  EXPECT_TRUE(plain.body == text) << plain.body.substr(0, 100);

  ASSERT_TRUE(s.send("GET " + origin(port) +
                     "/text.txt HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\n\r\n"));
  e2e::Reply packed = readReply(s);
  EXPECT_EQ(field(packed.head, "Content-Encoding"), "gzip") << packed.head;
  // 1f 8b are the two bytes that start every gzip stream.
  EXPECT_EQ(packed.body.substr(0, 2), "\x1f\x8b");
  EXPECT_LT(packed.body.size(), text.size());
  // Two lines: both requests reached nginx over HTTP/2, whatever each client asked for.
  EXPECT_EQ(readFile(site.file("access.log")), "HTTP/2.0 200 /text.txt\nHTTP/2.0 200 /text.txt\n");
}

TEST(E2eProxyH2, OriginsWithoutHttp2AndTheTurnOffVariable) {
  struct Case {
    std::string name;
    bool originHttp2;                  // the origin offers "h2"
    std::optional<std::string> http2;  // the turn-off variable, unset when nullopt
    std::string protocol;              // what the origin saw
  };
  const std::vector<Case> cases = {
      {"origin without h2", false, std::nullopt, "HTTP/1.1"},
      {"turned off", true, "0", "HTTP/1.1"},
      {"other values leave it on", true, "1", "HTTP/2.0"},
  };
  // Each case gets a fresh Site, origin and proxy, so its access log holds only that case's
  // request.
  for (const Case& c : cases) {
    Site site;
    site.put("plain.txt", "plain text\n");
    const uint16_t port = e2e::freePort();
    auto nginx = startNginx(site, port, c.originHttp2);
    auto env = site.proxyEnv();
    // nullopt leaves QUARNFELL_HTTP2 unset.
    env.push_back({"QUARNFELL_HTTP2", c.http2});
    ProxyRun proxy(env);
    Socket s = proxy.connect();
    ASSERT_TRUE(s.send(get(origin(port) + "/plain.txt")));
    e2e::Reply got = readReply(s);
    EXPECT_EQ(got.head.substr(0, 15), "HTTP/1.1 200 OK") << c.name << ": " << got.head;
    EXPECT_EQ(got.body, "plain text\n") << c.name;
    EXPECT_TRUE(proxy.waitForLog("   200 OK\n")) << c.name;
    // Exactly one line, showing which protocol the origin saw for this case.
    EXPECT_EQ(readFile(site.file("access.log")), c.protocol + " 200 /plain.txt\n") << c.name;
  }
}

}  // namespace
