/*
 * Implements errors as shared, immutable nodes linked through their causes, with an empty pointer
 * meaning success. Lookups for a code or an identity walk that chain from the outermost error
 * inwards, and the identity search also descends into group members.
 */
#include "agentkit/errors/error.h"

namespace agentkit {

struct Error::Rep {
  std::string text;
  Error cause;
  std::optional<Code> code;
  std::vector<Error> errors;
};

namespace {
const std::string& EmptyText() {
  // Never freed, so the returned reference stays valid even while static objects are being
  // destroyed at exit.
  static const std::string* empty = new std::string();
  return *empty;
}
const std::vector<Error>& NoErrors() {
  static const std::vector<Error>* none = new std::vector<Error>();
  return *none;
}
}  // namespace

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), Error(), std::nullopt, {}}));
}

Error Error::WithCode(Code code, std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), Error(), code, {}}));
}

Error Error::Wrap(std::string text, Error cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), std::move(cause), std::nullopt, {}}));
}

Error Error::Group(std::string text, std::vector<Error> errors) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), Error(), std::nullopt, std::move(errors)}));
}

const std::string& Error::Text() const noexcept { return rep_ ? rep_->text : EmptyText(); }

Error Error::Cause() const { return rep_ ? rep_->cause : Error(); }

const std::vector<Error>& Error::Errors() const noexcept { return rep_ ? rep_->errors : NoErrors(); }

std::optional<Code> Error::StatusCode() const noexcept {
  // The outermost code wins: kNotFound wrapped by plain text yields kNotFound. Members of a group
  // are not searched.
  for (const Rep* rep = rep_.get(); rep != nullptr; rep = rep->cause.rep_.get()) {
    if (rep->code) return rep->code;
  }
  return std::nullopt;
}

bool Error::Is(const Error& target) const noexcept {
  // An empty target matches only success, so a failure never counts as "no error".
  if (!target) return !rep_;
  for (const Rep* rep = rep_.get(); rep != nullptr; rep = rep->cause.rep_.get()) {
    if (rep == target.rep_.get()) return true;
    for (const Error& member : rep->errors) {
      if (member.Is(target)) return true;
    }
  }
  return false;
}

Code CodeOf(const Error& error) noexcept {
  if (!error) return Code::kOk;
  return error.StatusCode().value_or(Code::kUnknown);
}

}  // namespace agentkit
