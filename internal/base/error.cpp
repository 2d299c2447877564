/*
 * Errors are immutable nodes, each pointing to its cause, held by shared_ptr, so copying an Error
 * is cheap and keeps its identity. The plain constructors record a stack; sentinels and wrappers
 * do not. The accessors walk the chain from the outermost node to find the innermost type, codes
 * and stack, or the nearest detail. Setters go through Mutable, which copies a node still shared
 * with another Error before changing it, so the other holder never sees the change.
 */
#include "internal/base/error.h"

#define BOOST_STACKTRACE_GNU_SOURCE_NOT_REQUIRED
#include <boost/stacktrace/safe_dump_to.hpp>

namespace tessary {

struct Error::Node {
  std::string message;
  std::string type;
  ErrorCodes codes;
  std::shared_ptr<const Node> cause;
  std::vector<uintptr_t> stack;
  // Holds the address of DetailTag<T>::tag for the record's type; a node has one detail slot, so a
  // second SetDetail replaces the first.
  const void* detail_tag = nullptr;
  std::shared_ptr<const void> detail;
};

namespace {

// Kept out of line so that the frames it skips are always itself and the constructor.
[[gnu::noinline]] std::vector<uintptr_t> CaptureStack() {
  constexpr std::size_t kMaxFrames = 48;
  const void* frames[kMaxFrames + 1];  // the dump ends with a null mark
  // Skip this function and the Error constructor.
  std::size_t n = boost::stacktrace::safe_dump_to(2, frames, sizeof(frames));
  std::vector<uintptr_t> out;
  out.reserve(n);
  // Stops at the first null entry, and n bounds the loop when the buffer filled.
  for (std::size_t i = 0; i < n && frames[i]; ++i) {
    out.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  }
  return out;
}

const std::vector<uintptr_t> kNoStack;

}  // namespace

Error::Error(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->stack = CaptureStack();
  node_ = std::move(node);
}

Error::Error(std::string message, std::string type) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->type = std::move(type);
  node->stack = CaptureStack();
  node_ = std::move(node);
}

// No stack is captured, so Stack() on a sentinel, or on any wrapper over one, is empty.
Error Error::Sentinel(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  return Error(std::move(node));
}

Error Error::Wrap(const Error& cause, std::string_view context) {
  std::string msg;
  msg.reserve(context.size() + 2 + cause.Message().size());
  msg.append(context).append(": ").append(cause.Message());
  return WrapWithMessage(cause, std::move(msg));
}

// The wrapper gets no stack of its own; Stack() reaches through cause to the innermost node's
// frames.
Error Error::WrapWithMessage(const Error& cause, std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->cause = cause.node_;
  return Error(std::move(node));
}

const std::string& Error::Message() const { return node_->message; }

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(std::const_pointer_cast<Node>(node_->cause));
}

std::string Error::Type() const {
  std::string found;
  // Deeper non-empty types overwrite outer ones, so a wrapper typed "a" over a cause typed "b"
  // reports "b".
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (!n->type.empty()) found = n->type;
  }
  return found;
}

// After a copy here the Error has a new node, so Is and SameAs no longer match the object it was
// copied from.
Error::Node& Error::Mutable() {
  // Copy on write: errors are shared and immutable once handed on.
  if (node_.use_count() != 1) node_ = std::make_shared<Node>(*node_);
  return const_cast<Node&>(*node_);
}

Error& Error::SetType(std::string type) {
  Mutable().type = std::move(type);
  return *this;
}

const std::string& Error::OwnType() const { return node_->type; }
const ErrorCodes& Error::OwnCodes() const { return node_->codes; }

ErrorCodes Error::Codes() const {
  ErrorCodes found;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (!n->codes.Empty()) found = n->codes;
  }
  return found;
}

Error& Error::SetCodes(ErrorCodes codes) {
  Mutable().codes = std::move(codes);
  return *this;
}

const std::vector<uintptr_t>& Error::Stack() const {
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (!n->cause) return n->stack;
  }
  return kNoStack;
}

Error& Error::SetStack(std::vector<uintptr_t> frames) {
  Mutable().stack = std::move(frames);
  return *this;
}

// Compares node addresses, not messages: an Error built from kCanceled's text is not kCanceled,
// while copies share the node and match.
bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error& Error::SetRawDetail(const void* tag, std::shared_ptr<const void> detail) {
  Node& n = Mutable();
  n.detail_tag = tag;
  n.detail = std::move(detail);
  return *this;
}

std::shared_ptr<const void> Error::RawDetail(const void* tag) const {
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n->detail_tag == tag) return n->detail;
  }
  return nullptr;
}

const Error kCanceled = Error::Sentinel("the operation was cancelled");
const Error kDeadlineExceeded = Error::Sentinel("the operation ran out of time");

}  // namespace tessary
