// Go-style text formatting for log lines and error messages.
//
// Sprintf implements the verbs our messages use:
//   %s  text (an error prints its message, a list prints as with %v)
//   %d  decimal integer
//   %v  default text: an error's message, true/false, a list as "[a b c]"
//   %q  a double-quoted string with Go's escapes (a list: ["a" "b"])
//   %x  lower-case hexadecimal of an integer or of a string's bytes
//   %f  fixed-point number (precision as in "%.1f")
//   %w  like %v; in Errorf the error given here becomes the cause
//   %%  a percent sign
// Width and the '-' and '0' flags work as in Go ("%-8s", "%05d").
// A verb without a value prints "%!v(MISSING)"; surplus values are
// appended as "%!(EXTRA ...)", so a wrong format never crashes.
//
// Logf is the log function type handed to every component: callable as
// logf("banned %s (%s) reason=%s", cidr, service, reason). An empty Logf
// discards lines. Thread-safety: a Logf is as thread-safe as its sink.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestrom::base {

// One formatted value.
class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError, kList, kNil };

  FmtArg(const char* s) : kind_(s ? Kind::kString : Kind::kNil), str_(s ? s : "") {}  // NOLINT
  FmtArg(std::string_view s) : kind_(Kind::kString), str_(s) {}                       // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::kString), str_(s) {}                     // NOLINT
  FmtArg(bool b) : kind_(Kind::kBool), int_(b ? 1 : 0) {}                              // NOLINT
  FmtArg(const Error& e) : kind_(e.ok() ? Kind::kNil : Kind::kError), err_(e) {}      // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             std::is_signed_v<T> && !std::is_same_v<T, char>,
                                         int> = 0>
  FmtArg(T v) : kind_(Kind::kInt), int_(static_cast<int64_t>(v)) {}  // NOLINT
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                             std::is_unsigned_v<T>,
                                         int> = 0>
  FmtArg(T v) : kind_(Kind::kUint), uint_(static_cast<uint64_t>(v)) {}  // NOLINT
  FmtArg(char c) : kind_(Kind::kString), str_(1, c) {}                  // NOLINT
  template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
  FmtArg(T v) : kind_(Kind::kFloat), float_(static_cast<double>(v)) {}  // NOLINT
  // Any type with a `std::string String() const` member prints that text.
  template <typename T, typename = decltype(std::declval<const T&>().String())>
  FmtArg(const T& v) : kind_(Kind::kString), str_(v.String()) {}  // NOLINT
  template <typename T>
  FmtArg(const std::vector<T>& list) : kind_(Kind::kList) {  // NOLINT
    auto items = std::make_shared<std::vector<FmtArg>>();
    items->reserve(list.size());
    for (const auto& x : list) items->emplace_back(x);
    list_ = std::move(items);
  }
  template <typename T>
  FmtArg(const std::optional<T>& v) : FmtArg(v ? FmtArg(*v) : FmtArg(Nil())) {}  // NOLINT

  static FmtArg Nil() { return FmtArg(static_cast<const char*>(nullptr)); }

  Kind kind() const { return kind_; }
  const Error& error() const { return err_; }
  // Appends the value formatted with `verb` (one of s d v q x f w).
  void Append(std::string& out, char verb, int precision) const;

 private:
  Kind kind_;
  std::string str_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  Error err_;
  std::shared_ptr<const std::vector<FmtArg>> list_;
};

// Formats `format` with `args`. See the header comment for the verbs.
std::string SprintfArgs(std::string_view format, const std::vector<FmtArg>& args,
                        Error* wrapped = nullptr);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return SprintfArgs(format, std::vector<FmtArg>{FmtArg(args)...});
}

// Builds an error from a format. When the format has a %w verb, its value
// (an Error) becomes the new error's cause, so Is/Find still reach it.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  Error cause;
  std::string text = SprintfArgs(format, std::vector<FmtArg>{FmtArg(args)...}, &cause);
  if (cause.ok()) return Error::New(std::move(text));
  return Error::Chain(std::move(text), cause);
}

// Go's strconv.Quote: double quotes, with \a \b \f \n \r \t \v \\ \" escapes,
// \xNN for invalid UTF-8 bytes and \uNNNN / \UNNNNNNNN for unprintable runes.
std::string Quote(std::string_view s);

// The log function type. Holds a sink that receives each finished line.
class Logf {
 public:
  using Sink = std::function<void(const std::string&)>;
  Logf() = default;
  explicit Logf(Sink sink) : sink_(std::move(sink)) {}

  template <typename... Args>
  void operator()(std::string_view format, const Args&... args) const {
    if (!sink_) return;
    sink_(Sprintf(format, args...));
  }
  // True when lines go somewhere.
  bool active() const { return static_cast<bool>(sink_); }
  const Sink& sink() const { return sink_; }

 private:
  Sink sink_;
};

}  // namespace kestrom::base
