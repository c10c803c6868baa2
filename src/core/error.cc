/*
 * Error is a shared pointer to an immutable node holding text, cause and detail, so copies share
 * one node and a null pointer means success. Every constructor goes through Make, and the
 * accessors return success, nullptr or a static empty string when there is no node.
 */
#include "core/error.h"

namespace tallywick {

struct Error::Node {
  std::string text;
  Error cause;
  std::shared_ptr<const ErrorDetail> detail;
};

Error Error::Make(std::string text, Error cause, std::shared_ptr<const ErrorDetail> detail) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(cause), std::move(detail)}));
}

Error Error::cause() const { return node_ ? node_->cause : Error(); }

const ErrorDetail* Error::detail() const { return node_ ? node_->detail.get() : nullptr; }

Error Error::New(std::string text) {
  return Make(std::move(text), Error(), nullptr);
}

Error Error::Wrap(std::string text, Error cause) {
  return Make(std::move(text), std::move(cause), nullptr);
}

const std::string& Error::text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

bool Error::Is(const Error& target) const {
  // A success target matches only success.
  if (!target.node_) return !node_;
  // Matching is by node identity, so two errors with equal text built by separate New calls never
  // match.
  for (const Node* n = node_.get(); n; n = n->cause.node_.get()) {
    if (n == target.node_.get()) return true;
    if (n->detail && n->detail->Matches(target)) return true;
  }
  return false;
}

}  // namespace tallywick
