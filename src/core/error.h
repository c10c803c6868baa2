// Errors are values: an empty Error means success. An Error carries the text
// a user sees, an optional wrapped cause and an optional typed detail that
// callers can look for anywhere along the chain.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace tallywick {

class Error;

// Base of typed details (HTTP status, Modbus exception, ...). A detail may
// also claim to match a sentinel error, the way a 401 answer matches the
// "token revoked" sentinel.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
  virtual bool Matches(const Error& /*sentinel*/) const { return false; }
};

class Error {
 public:
  Error() = default;  // success

  // A new error with the given text and no cause.
  static Error New(std::string text);
  // An error whose text is `text` and whose cause stays reachable (Go's %w).
  static Error Wrap(std::string text, Error cause);
  // An error carrying a typed detail; its text is `text`.
  template <class D>
  static Error WithDetail(std::string text, D detail, Error cause = {});

  // True when this is an error (like std::error_code).
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text; empty for success.
  const std::string& text() const;
  // The wrapped cause, or success when there is none.
  Error cause() const;

  // True when `target` is this error or any error in its chain, or when a
  // detail in the chain says it matches `target`. Identity, not text, counts.
  bool Is(const Error& target) const;

  // The first detail of type D along the chain, or nullptr.
  template <class D>
  const D* As() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  static Error Make(std::string text, Error cause, std::shared_ptr<const ErrorDetail> detail);
  const ErrorDetail* detail() const;

  std::shared_ptr<const Node> node_;
};

template <class D>
Error Error::WithDetail(std::string text, D detail, Error cause) {
  return Make(std::move(text), std::move(cause), std::make_shared<const D>(std::move(detail)));
}

template <class D>
const D* Error::As() const {
  for (Error e = *this; e; e = e.cause()) {
    if (auto* d = dynamic_cast<const D*>(e.detail())) return d;
  }
  return nullptr;
}

// Holds a value or an error, never both.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : err_(std::move(err)) {}    // NOLINT
  bool ok() const { return err_.ok(); }
  const Error& error() const { return err_; }
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }

 private:
  T value_{};
  Error err_;
};

}  // namespace tallywick
