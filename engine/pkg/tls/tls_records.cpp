#include "engine/pkg/tls/tls_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/pkg/config/parser/field_impl.h"

namespace engine::tls {

using platform::core::Failf;

bool FileOrContent::IsPath() const {
  struct stat st {};
  return !text_.empty() && ::stat(text_.c_str(), &st) == 0;
}

platform::core::Result<std::string> FileOrContent::Read() const {
  if (!IsPath()) return text_;
  int fd = ::open(text_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", text_, std::strerror(errno));
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Failf("read {}: {}", text_, std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

const config::parser::TypeInfo& DescribeType(const FileOrContent*) {
  static const config::parser::TypeInfo t = [] {
    config::parser::TypeInfo t;
    t.kind = config::parser::Kind::kString;
    t.name = "tls.FileOrContent";
    t.is_zero = [](const void* p) { return static_cast<const FileOrContent*>(p)->empty(); };
    t.get_string = [](const void* p) { return static_cast<const FileOrContent*>(p)->String(); };
    t.set_string = [](void* p, std::string v) { *static_cast<FileOrContent*>(p) = FileOrContent(std::move(v)); };
    return t;
  }();
  return t;
}

OMBRIX_DESCRIBE(Certificate, "tls.Certificate",
                .Field<&Certificate::CertFile>("CertFile", {.key = "certFile"})
                .Field<&Certificate::KeyFile>("KeyFile", {.key = "keyFile"}))

OMBRIX_DESCRIBE(CertAndStores, "tls.CertAndStores",
                .Field<&CertAndStores::Certificate>("Certificate", {.embedded = true})
                .Field<&CertAndStores::Stores>("Stores", {.key = "stores"}))

OMBRIX_DESCRIBE(Store, "tls.Store",
                .Field<&Store::DefaultCertificate>("DefaultCertificate", {.key = "defaultCertificate"}))

OMBRIX_DESCRIBE(ClientAuth, "tls.ClientAuth",
                .Field<&ClientAuth::CAFiles>("CAFiles", {.key = "caFiles"})
                .Field<&ClientAuth::ClientAuthType>("ClientAuthType", {.key = "clientAuthType"}))

OMBRIX_DESCRIBE(Options, "tls.Options",
                .Field<&Options::MinVersion>("MinVersion", {.key = "minVersion"})
                .Field<&Options::MaxVersion>("MaxVersion", {.key = "maxVersion"})
                .Field<&Options::CipherSuites>("CipherSuites", {.key = "cipherSuites"})
                .Field<&Options::CurvePreferences>("CurvePreferences", {.key = "curvePreferences"})
                .Field<&Options::ClientAuth>("ClientAuth", {.key = "clientAuth"})
                .Field<&Options::SniStrict>("SniStrict", {.key = "sniStrict"})
                .Field<&Options::PreferServerCipherSuites>("PreferServerCipherSuites",
                                                           {.key = "preferServerCipherSuites"}))

}  // namespace engine::tls
