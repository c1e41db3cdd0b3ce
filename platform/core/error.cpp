/*
 * Builds errors as a chain in which each link owns its text and shares an immutable cause, so
 * copying an error does not copy the causes beneath it.
 */
#include "platform/core/error.h"

namespace platform::core {

Error::Error(std::string text) : text_(std::move(text)) {}

Error::Error(std::string text, Error cause)
    : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

Error Error::Wrap(std::string_view context, Error cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.What().size());
  text.append(context).append(": ").append(cause.What());
  Error wrapped(std::move(text), std::move(cause));
  // Read through cause_ because `cause` has been moved from. A wrapped error thus keeps its
  // cause's code, whereas the constructor taking a cause leaves the code unset.
  wrapped.code_ = wrapped.cause_->code_;
  return wrapped;
}

Error Error::WithCode(int code) && {
  code_ = code;
  return std::move(*this);
}

Error Error::WithCode(int code) const& {
  Error copy = *this;
  copy.code_ = code;
  return copy;
}

const Error& Error::Root() const noexcept {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

bool Error::Has(std::string_view text) const noexcept {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->text_ == text) return true;
  }
  return false;
}

}  // namespace platform::core
