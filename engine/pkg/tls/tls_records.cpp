/*
 * Connects the TLS records to the file system and to the configuration parser. FileOrContent keeps
 * just one string; whether it names a file or is the content itself is decided by the platform
 * helpers at the moment of each call. The DescribeType functions give the parser its view of each
 * record: FileOrContent is handled as a plain string through three accessors, and the other
 * records are tables of fields with their configuration keys.
 */
#include "engine/pkg/tls/tls_records.h"

#include "engine/pkg/config/parser/field_impl.h"
#include "platform/core/file_or_content.h"

namespace engine::tls {

// Checked anew on each call, so the answer can change when a file appears or disappears after the
// configuration was loaded.
bool FileOrContent::IsPath() const { return platform::core::IsExistingPath(text_); }

platform::core::Result<std::string> FileOrContent::Read() const { return platform::core::ReadFileOrContent(text_); }

const config::parser::TypeInfo& DescribeType(const FileOrContent*) {
  // Built once, on the first call, and shared afterwards. The pointer parameter is unnamed because
  // it only selects the overload, so a null pointer of the right type will do.
  static const config::parser::TypeInfo t = [] {
    config::parser::TypeInfo t;
    t.kind = config::parser::Kind::kString;
    t.name = "tls.FileOrContent";
    t.is_zero = [](const void* p) { return static_cast<const FileOrContent*>(p)->empty(); };
    t.get_string = [](const void* p) { return static_cast<const FileOrContent*>(p)->String(); };
    // The accessors receive untyped pointers, so the caller must pass a real FileOrContent.
    // Setting replaces the whole value.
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
