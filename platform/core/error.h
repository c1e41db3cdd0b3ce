// Error: what failed, with which input, and optionally why (a wrapped cause).
//
//   Error cause("connection refused");
//   Error err = Error::Wrap("unable to configure node", cause);
//   err.What();   // "unable to configure node: connection refused"
//   err.Cause();  // -> cause
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// fmt 9 compiles its buffer formatter, vformat_to<char>, into the library but does not declare
// it extern, so every unit that formats into a buffer (format_to, a formatter of our own, the
// logger's fields) would compile it again, with every argument formatter it reaches (floats
// through Dragonbox, 128-bit integers): 40 to 55 % of the code of some library units. GCC
// only: clang (the fuzz builds) mangles this specialization's name unlike the GCC-built library.
#if defined(__GNUC__) && !defined(__clang__) && !defined(FMT_HEADER_ONLY) && FMT_VERSION >= 90000 && \
    FMT_VERSION < 100000
FMT_BEGIN_NAMESPACE
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                      basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif

namespace platform::core {

class Error {
 public:
  // The full text of the error; when a cause is given the text normally already contains it
  // (as in "unable to unchunk task payload: <cause>") and the cause stays reachable.
  explicit Error(std::string text);
  Error(std::string text, Error cause);

  // "context: cause", the cause kept.
  static Error Wrap(std::string_view context, Error cause);

  // Attaches a status code for the control API (a gRPC code number).
  Error WithCode(int code) &&;
  Error WithCode(int code) const&;

  const std::string& What() const noexcept { return text_; }
  const Error* Cause() const noexcept { return cause_.get(); }
  std::optional<int> Code() const noexcept { return code_; }

  // The innermost error of the cause chain (this error when it has no cause).
  const Error& Root() const noexcept;

  // True when this error or one of its causes has exactly the given text.
  bool Has(std::string_view text) const noexcept;

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::optional<int> code_;
};

template <typename... Args>
Error NewError(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Formats the text (which should mention the cause, e.g. "unable to read {}: {}") and keeps
// `cause` reachable.
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...), std::move(cause));
}

}  // namespace platform::core

template <>
struct fmt::formatter<platform::core::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const platform::core::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.What(), ctx);
  }
};
