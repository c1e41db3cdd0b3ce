// A real OpenLDAP directory (slapd from Debian) on a loopback port for tests: its own
// configuration and database in a temporary directory, filled from LDIF, stoppable and
// restartable on the same port.
//
//   SlapdServer dir;                       // dc=example,dc=org, admin cn=admin / "admin-secret"
//   dir.Add("dn: uid=alice,ou=people,dc=example,dc=org\n...");
//   dir.URL();                             // "ldap://127.0.0.1:<port>"
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ombrix::auth::ldap::testing {

class SlapdServer {
 public:
  static constexpr const char* kSuffix = "dc=example,dc=org";
  static constexpr const char* kAdmin = "cn=admin,dc=example,dc=org";
  static constexpr const char* kAdminPassword = "admin-secret";

  SlapdServer() {
    char tmpl[] = "/tmp/ombrix-slapd-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "db");
    port_ = freePort();
    std::ofstream(dir_ / "slapd.conf") << "include /etc/ldap/schema/core.schema\n"
                                          "include /etc/ldap/schema/cosine.schema\n"
                                          "include /etc/ldap/schema/inetorgperson.schema\n"
                                          "modulepath /usr/lib/ldap\n"
                                          "moduleload back_mdb\n"
                                          "pidfile "
                                       << (dir_ / "slapd.pid").string()
                                       << "\n"
                                          "database mdb\n"
                                          "maxsize 10485760\n"
                                          "suffix \""
                                       << kSuffix << "\"\nrootdn \"" << kAdmin << "\"\nrootpw " << kAdminPassword
                                       << "\ndirectory " << (dir_ / "db").string() << "\n";
    Start();
    Add(std::string("dn: ") + kSuffix +
        "\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: example\n\n" + "dn: ou=people," + kSuffix +
        "\nobjectClass: organizationalUnit\nou: people\n");
  }
  ~SlapdServer() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string URL() const { return "ldap://127.0.0.1:" + std::to_string(port_); }

  void Start() {
    std::string conf = (dir_ / "slapd.conf").string();
    std::string url = URL() + "/";
    std::vector<std::string> args = {"/usr/sbin/slapd", "-f", conf, "-h", url, "-d", "0"};
    pid_ = spawn(args, /*quiet=*/true);
    for (int i = 0; i < 200; ++i) {
      if (reachable()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("slapd did not start on " + URL());
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Adds the entries of an LDIF text as the administrator.
  void Add(const std::string& ldif) {
    auto file = dir_ / "add.ldif";
    std::ofstream(file) << ldif;
    std::vector<std::string> args = {"/usr/bin/ldapadd", "-x", "-H",         URL(), "-D", kAdmin, "-w",
                                     kAdminPassword,     "-f", file.string()};
    pid_t p = spawn(args, /*quiet=*/true);
    int status = 0;
    ::waitpid(p, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("ldapadd failed");
  }

  // An inetOrgPerson below ou=people.
  void AddUser(const std::string& uid, const std::string& password, const std::string& cn = "") {
    Add("dn: uid=" + uid + ",ou=people," + kSuffix + "\nobjectClass: inetOrgPerson\nuid: " + uid +
        "\ncn: " + (cn.empty() ? uid : cn) + "\nsn: " + uid + "\nuserPassword: " + password + "\n");
  }

 private:
  static pid_t spawn(const std::vector<std::string>& args, bool quiet) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
  }

  static int freePort() {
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

  bool reachable() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace ombrix::auth::ldap::testing
