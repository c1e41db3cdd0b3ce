/*
 * Turns the configured user entries into the map that the basic and digest middlewares look
 * secrets up in. Lines from an optional file come first, then the entries given inline, and a
 * parser chosen by the caller splits each into key and secret. The first error ends the load, so a
 * caller gets either the full map or a failure.
 */
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/pkg/middlewares/auth/auth.h"
#include "platform/core/strings.h"

namespace engine::middlewares::auth {
using platform::core::Failf;
using platform::core::Failure;
using platform::core::Result;
namespace {

// The system's error text in the lower-case form of file-system errors ("no such file...").
std::string SystemError(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

Result<std::vector<std::string>> getLinesFromFile(const std::string& path) {
  // Cleared so that a leftover value from an earlier call is not reported. If opening fails
  // without setting it, the fallback below supplies a cause.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: {}", path, SystemError(errno ? errno : ENOENT));
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) return Failf("read {}: {}", path, SystemError(errno ? errno : EIO));
  std::vector<std::string> lines;
  for (const std::string& raw : platform::core::Split(content.str(), '\n')) {
    std::string_view line = platform::core::TrimSpace(raw);
    // Blank lines and comment lines are skipped after trimming, so an indented "#" counts as a
    // comment too.
    if (line.empty() || line.starts_with('#')) continue;
    lines.emplace_back(line);
  }
  return lines;
}

Result<std::vector<std::string>> loadUsers(const std::string& users_file, const std::vector<std::string>& users) {
  std::vector<std::string> lines;
  if (!users_file.empty()) {
    auto from_file = getLinesFromFile(users_file);
    if (!from_file) return Failure(from_file.error());
    lines = std::move(*from_file);
  }
  lines.insert(lines.end(), users.begin(), users.end());
  return lines;
}

Result<std::map<std::string, std::string>> getUsers(const std::string& users_file,
                                                    const std::vector<std::string>& users, const UserParser& parser) {
  auto lines = loadUsers(users_file, users);
  if (!lines) return Failure(lines.error());
  std::map<std::string, std::string> out;
  for (const std::string& line : *lines) {
    auto parsed = parser(line);
    if (!parsed) return Failure(parsed.error());
    // A later entry with the same key replaces the earlier one, so an inline user overrides the
    // same user from the file.
    out[parsed->first] = parsed->second;
  }
  return out;
}

Result<std::pair<std::string, std::string>> basicUserParser(const std::string& line) {
  auto parts = platform::core::Split(line, ':');
  // Exactly one colon is accepted: "anna:hash" parses, while "anna" and "anna:x:y" are errors.
  if (parts.size() != 2) return Failf("error parsing BasicUser: {}", line);
  return std::pair{parts[0], parts[1]};
}

Result<std::pair<std::string, std::string>> digestUserParser(const std::string& line) {
  auto parts = platform::core::Split(line, ':');
  if (parts.size() != 3) return Failf("error parsing DigestUser: {}", line);
  // "anna:site:hash" is stored as "anna:site" with the secret "hash", the key that the digest
  // handler builds from user and realm.
  return std::pair{parts[0] + ":" + parts[1], parts[2]};
}

}  // namespace engine::middlewares::auth
