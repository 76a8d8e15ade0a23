// Errors as values.
//
// An Error is either "no error" (ok()) or a message with an optional cause.
// Wrapping builds "prefix: cause" texts while keeping the chain, so a caller
// can still recognise the innermost cause (a control-plane refusal, a
// cancelled context) through any number of wrappers. Errors may carry one
// typed detail value (for example an HTTP status) that Find<T>() locates
// anywhere in the chain.
//
// Thread-safety: Error is an immutable value; copies share their chain and
// may be used from any thread.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kestrom::base {

class [[nodiscard]] Error {
 public:
  // The "no error" value.
  Error() = default;

  // A leaf error with the given text.
  static Error New(std::string message);
  // A leaf error with the given text that carries a typed detail value.
  template <typename T>
  static Error WithDetail(std::string message, T detail) {
    Error e = New(std::move(message));
    auto node = std::make_shared<Node>(*e.node_);
    node->detail = std::move(detail);
    e.node_ = std::move(node);
    return e;
  }
  // An error whose text is `message` (normally already containing the
  // cause's text) and whose cause is `cause`.
  static Error Chain(std::string message, Error cause);
  // "prefix: cause". Wrapping "no error" gives "no error".
  static Error Wrap(std::string_view prefix, const Error& cause);

  bool ok() const { return node_ == nullptr; }
  // The full text; empty for "no error".
  const std::string& message() const;
  // The next error in the chain, or "no error".
  Error cause() const;
  // The last error of the chain (itself when it has no cause).
  Error innermost() const;

  // True when `target` is this error or any error in its chain (identity of
  // the underlying value, like comparing sentinel errors).
  bool Is(const Error& target) const;

  // The first detail of type T found walking the chain from the outside in.
  template <typename T>
  const T* Find() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (const T* d = std::any_cast<T>(&n->detail)) return d;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string message;
    std::any detail;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// The errno value carried by errors from ErrnoError.
struct ErrnoCode {
  int code;
};

// "<what>: <the C library's text for err>", with `err` kept as the error's
// detail (ErrnoCode). Read errno at once after the failing call and pass it
// here; platform::IsNotFound recognises ENOENT and ENOTDIR.
Error ErrnoError(std::string_view what, int err);

namespace internal {
// Writes "fatal: value of a failed result: <error>" to standard error and
// aborts.
[[noreturn]] void DieOnErrorValue(const Error& error);
}  // namespace internal

// Either a value or an error. There is deliberately no conversion to bool:
// callers test ok() and then read value() or error().
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT
    if (error_.ok()) error_ = Error::New("internal: empty error in Result");
  }

  bool ok() const { return value_.has_value(); }
  const Error& error() const { return error_; }
  // Reading the value of an error is a programming fault: it aborts the
  // process with the error's text instead of reading an empty optional.
  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }
  // The value, or `fallback` when this holds an error.
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  T& checked() {
    if (!value_.has_value()) internal::DieOnErrorValue(error_);
    return *value_;
  }
  const T& checked() const {
    if (!value_.has_value()) internal::DieOnErrorValue(error_);
    return *value_;
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace kestrom::base
