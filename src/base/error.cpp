#include "base/error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestrom::base {

namespace {
const std::string kEmpty;
}

Error Error::New(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  return Error(std::move(node));
}

Error Error::Chain(std::string message, Error cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->cause = std::move(cause.node_);
  return Error(std::move(node));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  if (cause.ok()) return Error();
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return Chain(std::move(text), cause);
}

const std::string& Error::message() const { return node_ ? node_->message : kEmpty; }

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

Error Error::innermost() const {
  if (!node_) return Error();
  const Node* n = node_.get();
  std::shared_ptr<const Node> last = node_;
  while (n->cause) {
    last = n->cause;
    n = last.get();
  }
  return Error(last);
}

bool Error::Is(const Error& target) const {
  if (target.ok()) return ok();
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error ErrnoError(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return Error::WithDetail(std::move(text), ErrnoCode{err});
}

}  // namespace kestrom::base

namespace kestrom::base::internal {

void DieOnErrorValue(const Error& error) {
  std::string line = "fatal: value of a failed result: " + error.message() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace kestrom::base::internal
