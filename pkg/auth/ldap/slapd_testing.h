// A real OpenLDAP directory (slapd from Debian) on a loopback port for tests: its own
// configuration and database in a temporary directory, filled from LDIF, stoppable and
// restartable on the same port.
//
//   SlapdServer dir;                       // dc=example,dc=org, admin cn=admin / "admin-secret"
//   dir.Add("dn: uid=alice,ou=people,dc=example,dc=org\n...");
//   dir.URL();                             // "ldap://127.0.0.1:<port>"
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/core/process_testing.h"

namespace ombrix::auth::ldap::testing {

// Owns the temporary directory and the server process for its lifetime. The port is picked once in
// the constructor, so Stop followed by Start brings the same data back under the same URL;
// failures are thrown as std::runtime_error, which ends the test that asked for the server.
class SlapdServer {
 public:
  static constexpr const char* kSuffix = "dc=example,dc=org";
  // Has no entry in the tree: slapd accepts it through the rootdn and rootpw settings, which is
  // why it can add the very first entry.
  static constexpr const char* kAdmin = "cn=admin,dc=example,dc=org";
  static constexpr const char* kAdminPassword = "admin-secret";

  SlapdServer() {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/ombrix-slapd-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ / "db");
    port_ = platform::core::testing::FreeLoopbackPort();
    // The schema order matters, as inetorgperson builds on the two before it, and the mdb module
    // must be loaded before a database of that type is declared. The stream is a temporary, so the
    // file is flushed and closed at the end of this statement, before Start has slapd read it.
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
    // The server must already be accepting, because entries go in over the network. The suffix
    // entry comes first as the parent of ou=people, and the blank line between them separates LDIF
    // records.
    Add(std::string("dn: ") + kSuffix +
        "\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: example\n\n" + "dn: ou=people," + kSuffix +
        "\nobjectClass: organizationalUnit\nou: people\n");
  }
  ~SlapdServer() {
    // Ends the process before its database files are removed; the member's own destructor would
    // run only after this body. The error code overload keeps a failed removal from throwing out
    // of a destructor.
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string URL() const { return "ldap://127.0.0.1:" + std::to_string(port_); }

  // Returns once the port accepts connections, so a caller can bind at once; throws if that takes
  // more than 5 seconds.
  void Start() {
    std::string conf = (dir_ / "slapd.conf").string();
    std::string url = URL() + "/";
    // Giving -d, even with level 0, keeps slapd in the foreground. Without it slapd would fork
    // away and slapd_ would hold a process that has already ended, leaving Stop nothing to stop.
    std::vector<std::string> args = {"/usr/sbin/slapd", "-f", conf, "-h", url, "-d", "0"};
    slapd_ = platform::core::testing::ChildProcess(args);
    if (!slapd_.Started()) throw std::runtime_error("cannot start " + args[0]);
    if (!platform::core::testing::WaitLoopbackAccepts(port_, std::chrono::seconds(5), &slapd_)) {
      throw std::runtime_error("slapd did not start on " + URL());
    }
  }

  void Stop() { slapd_.Stop(); }

  // Adds the entries of an LDIF text as the administrator.
  void Add(const std::string& ldif) {
    auto file = dir_ / "add.ldif";
    // Overwrites the text of the previous call, and is closed here so ldapadd reads it complete.
    std::ofstream(file) << ldif;
    std::vector<std::string> args = {"/usr/bin/ldapadd", "-x", "-H",         URL(), "-D", kAdmin, "-w",
                                     kAdminPassword,     "-f", file.string()};
    platform::core::testing::ChildProcess ldapadd(args);
    if (!ldapadd.Started()) throw std::runtime_error("cannot start " + args[0]);
    int status = ldapadd.Wait();
    // The exit code means something only after a normal exit, so that is tested first. A rejected
    // entry, such as a DN that already exists, makes ldapadd exit with a nonzero code and so
    // throws here.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("ldapadd failed");
  }

  // An inetOrgPerson below ou=people.
  void AddUser(const std::string& uid, const std::string& password, const std::string& cn = "") {
    // The values are copied in as written, so a uid with DN syntax in it has to go through Add
    // with its own escaping. The cn falls back to the uid, and sn is filled because the object
    // class requires both.
    Add("dn: uid=" + uid + ",ou=people," + kSuffix + "\nobjectClass: inetOrgPerson\nuid: " + uid +
        "\ncn: " + (cn.empty() ? uid : cn) + "\nsn: " + uid + "\nuserPassword: " + password + "\n");
  }

 private:
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  platform::core::testing::ChildProcess slapd_;
};

}  // namespace ombrix::auth::ldap::testing
