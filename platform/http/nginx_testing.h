// Test helper: an nginx on a loopback port with a configuration of the test's own, as a real
// upstream server. The process runs in the foreground (no daemon, no master) from a
// temporary directory that holds its configuration, logs and files, and is stopped by the
// destructor.
//
//   testing::Nginx nginx(R"(location / { return 200 "host=$http_host"; })");
//   ASSERT_TRUE(nginx.Running()) << nginx.ErrorLog();
//   std::string url = nginx.URL();   // "http://127.0.0.1:<port>"
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/core/process_testing.h"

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
  void Start(const std::string& body) {
    port_ = core::testing::FreeLoopbackPort();
    std::string conf = dir_ + "/nginx.conf";
    {
      std::ofstream out(conf);
      out << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
          << "error_log " << dir_ << "/error.log warn;\npid " << dir_ << "/nginx.pid;\n"
          << "events { worker_connections 256; }\n"
          << "http {\n  access_log off;\n  default_type text/plain;\n"
          << "  client_body_temp_path " << dir_ << "/body;\n  proxy_temp_path " << dir_ << "/proxy;\n"
          << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
          << "  scgi_temp_path " << dir_ << "/scgi;\n"
          << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    server_name _;\n"
          << body << "\n  }\n}\n";
    }
    process_ = core::testing::ChildProcess({kBinary, "-p", dir_, "-c", conf}, {.output = dir_ + "/error.log"});
    running_ = core::testing::WaitLoopbackAccepts(port_, std::chrono::seconds(15), &process_);
    if (!running_) process_.Stop();
  }
  void Stop() {
    process_.Stop();
    running_ = false;
  }

  std::string dir_;
  uint16_t port_ = 0;
  core::testing::ChildProcess process_;
  bool running_ = false;
};

}  // namespace platform::http::testing
