// Test helper: an nginx on a loopback port with a configuration of the test's own, as a real
// upstream server. The process runs in the foreground (no daemon, no master) from a
// temporary directory that holds its configuration, logs and files, and is stopped by the
// destructor.
//
//   testing::Nginx nginx(R"(location / { return 200 "host=$http_host"; })");
//   ASSERT_TRUE(nginx.Running()) << nginx.ErrorLog();
//   std::string url = nginx.URL();   // "http://127.0.0.1:<port>"
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace platform::http::testing {

class Nginx {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";

  // `server_body`: the directives of the one server block (locations...). "$DIR" in it stands
  // for the temporary directory.
  explicit Nginx(const std::string& server_body) {
    char tmpl[] = "/tmp/ombrix-nginx-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    std::string body = server_body;
    for (auto pos = body.find("$DIR"); pos != std::string::npos; pos = body.find("$DIR", pos)) {
      body.replace(pos, 4, dir_);
    }
    // A port taken by another test between probing and binding makes nginx exit: try again.
    for (int attempt = 0; attempt < 5 && !running_; ++attempt) Start(body);
  }
  ~Nginx() {
    Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  static bool Available() { return ::access(kBinary, X_OK) == 0; }
  bool Running() const { return running_; }
  uint16_t Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string ErrorLog() const {
    std::ifstream in(dir_ + "/error.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  static uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }
  bool Accepts() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  void Start(const std::string& body) {
    port_ = FreePort();
    std::string conf = dir_ + "/nginx.conf";
    {
      std::ofstream out(conf);
      out << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
          << "error_log " << dir_ << "/error.log warn;\npid " << dir_ << "/nginx.pid;\n"
          << "events { worker_connections 256; }\n"
          << "http {\n  access_log off;\n  default_type text/plain;\n"
          << "  client_body_temp_path " << dir_ << "/body;\n  proxy_temp_path " << dir_
          << "/proxy;\n"
          << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n  uwsgi_temp_path " << dir_
          << "/uwsgi;\n"
          << "  scgi_temp_path " << dir_ << "/scgi;\n"
          << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    server_name _;\n"
          << body << "\n  }\n}\n";
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(kBinary, "nginx", "-p", dir_.c_str(), "-c", conf.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0) return;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      if (Accepts()) {
        running_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    running_ = false;
  }

  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool running_ = false;
};

}  // namespace platform::http::testing
