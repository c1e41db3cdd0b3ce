// TLS records of the dynamic configuration: certificates with the stores that hold them, the
// stores with their default certificates, and the named TLS options.
//
//   tls::CertAndStores c{{.CertFile = tls::FileOrContent("/etc/cert.pem"), .KeyFile = ...}, {"default"}};
//   auto pem = c.CertFile.Read();   // the file's bytes, or the text itself when no such file
#pragma once

#include <optional>
#include <string>

#include "engine/pkg/config/parser/field.h"
#include "engine/pkg/types/nullable.h"
#include "platform/core/result.h"

namespace engine::tls {

// A file path, or the PEM content itself.
class FileOrContent {
 public:
  FileOrContent() = default;
  FileOrContent(std::string text) : text_(std::move(text)) {}  // NOLINT
  FileOrContent(const char* text) : text_(text) {}             // NOLINT

  const std::string& String() const { return text_; }
  bool empty() const { return text_.empty(); }
  // True when a file system entry of that name exists.
  bool IsPath() const;
  // The file's bytes when such a file exists, else the text's own bytes.
  platform::core::Result<std::string> Read() const;

  bool operator==(const FileOrContent&) const = default;

 private:
  std::string text_{};
};

struct Certificate {
  FileOrContent CertFile{};
  FileOrContent KeyFile{};
  bool operator==(const Certificate&) const = default;
};

struct CertAndStores {
  tls::Certificate Certificate{};  // embedded: its keys stand beside "stores"
  types::List<std::string> Stores{};

  CertAndStores DeepCopy() const { return *this; }
  bool operator==(const CertAndStores&) const = default;
};

struct Store {
  std::optional<tls::Certificate> DefaultCertificate{};

  Store DeepCopy() const { return *this; }
  bool operator==(const Store&) const = default;
};

struct ClientAuth {
  types::List<FileOrContent> CAFiles{};
  std::string ClientAuthType{};

  ClientAuth DeepCopy() const { return *this; }
  bool operator==(const ClientAuth&) const = default;
};

// With every field empty these are the built-in "default" options.
struct Options {
  std::string MinVersion{};
  std::string MaxVersion{};
  types::List<std::string> CipherSuites{};
  types::List<std::string> CurvePreferences{};
  tls::ClientAuth ClientAuth{};
  bool SniStrict = false;
  bool PreferServerCipherSuites = false;

  Options DeepCopy() const { return *this; }
  bool operator==(const Options&) const = default;
};

const config::parser::TypeInfo& DescribeType(const FileOrContent*);
const config::parser::TypeInfo& DescribeType(const Certificate*);
const config::parser::TypeInfo& DescribeType(const CertAndStores*);
const config::parser::TypeInfo& DescribeType(const Store*);
const config::parser::TypeInfo& DescribeType(const ClientAuth*);
const config::parser::TypeInfo& DescribeType(const Options*);

}  // namespace engine::tls
