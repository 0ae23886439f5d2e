// The outcome of every fallible call: a value, or the failure's exact text. Callers must look at it.
//
//   Result<Claim> claim = claim_run(db, run, self, consumers);
//   if (!claim) log::out(claim.error() + "\n");
//
// Result<void> is the outcome of a call that gives nothing back.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace selatan {

// A failure's exact text, as the console or a reply shows it. A call that changes something fails either with
// nothing changed or, when nobody can tell whether its change took place (the peer went silent after it was
// sent), with outcome_unknown set.
struct Failure {
  std::string text;
  bool outcome_unknown = false;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }
// The failure of a change that may or may not have taken place.
inline Failure fail_unknown(std::string text) { return Failure{std::move(text), true}; }

template <class T = void>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The value; only when ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The failure's text; only when !ok().
  const std::string& error() const { return std::get<1>(state_).text; }
  // The failure itself, to hand on as another Result's; only when !ok().
  const Failure& failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return failure_.text; }
  const Failure& failure() const { return failure_; }

 private:
  Failure failure_;
  bool failed_ = false;
};

}  // namespace selatan
