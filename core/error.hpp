// Errors as values: a message plus an optional cause, so that context is
// added by wrapping on the way up and nothing is lost.  text() renders the
// chain outermost first, joined by ": ".
//
// Result<T> and Status are [[nodiscard]]: an error can only be dropped on
// purpose, with ignore_error() and a word saying why.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace halvorn {

// The typed failure of a runtime adapter.  It travels inside an ordinary
// Error so that callers can still find it, and read its fields, anywhere in
// a chain.
class AdapterError {
 public:
  struct NotInstalled {
    std::string binary;
    std::string install_hint;
  };
  struct InitializationFailed {
    std::string reason;
  };
  struct ModelLoadFailed {
    std::string path;
    std::string reason;
  };
  struct InferenceFailed {
    std::string reason;
  };
  struct UnsupportedConfiguration {
    std::string detail;
  };

  using Alternatives = std::variant<NotInstalled, InitializationFailed, ModelLoadFailed,
                                    InferenceFailed, UnsupportedConfiguration>;

  template <class Variant>
    requires std::is_constructible_v<Alternatives, Variant>
  AdapterError(Variant variant) : variant_(std::move(variant)) {}  // NOLINT: implicit by design

  // The variant's fields, or nothing when this error is another variant.
  template <class Variant>
  const Variant* get() const noexcept {
    return std::get_if<Variant>(&variant_);
  }

  // The user-facing text of this failure.
  std::string text() const;

 private:
  Alternatives variant_;
};

class Error {
 public:
  explicit Error(std::string message);
  explicit Error(AdapterError adapter);

  // A new error whose message is `context` and whose cause is this error.
  [[nodiscard]] Error wrap(std::string context) const&;
  [[nodiscard]] Error wrap(std::string context) &&;

  const std::string& message() const noexcept { return message_; }
  const Error* cause() const noexcept { return cause_.get(); }
  const AdapterError* adapter() const noexcept {
    return adapter_ ? &*adapter_ : nullptr;
  }
  // The innermost error of the chain (this error when it has no cause).
  const Error& root() const noexcept;
  // The first adapter failure of the given variant met walking from the
  // outside in.
  template <class Variant>
  const Variant* find_adapter() const noexcept {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const AdapterError* adapter = e->adapter()) {
        if (const Variant* found = adapter->get<Variant>()) return found;
      }
    }
    return nullptr;
  }
  // Message followed by ": " and each cause's message, outermost first.
  std::string text() const;

 private:
  std::string message_;
  std::optional<AdapterError> adapter_;
  std::shared_ptr<const Error> cause_;
};

// A value or the Error that prevented it.  A thin layer over std::expected
// whose only addition is that the compiler refuses to let a caller drop it.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}  // NOLINT
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// Drops a result on purpose.  `why` is for the reader: it documents at the
// call site why the failure cannot matter there.
template <class T>
inline void ignore_error(Result<T>&& result, std::string_view why) noexcept {
  static_cast<void>(result);
  static_cast<void>(why);
}

// The operating system's text for an errno value, as strerror gives it.
std::string os_error_text(int errnum);
// An Error carrying the operating system's text for `errnum`.
Error os_error(int errnum);
// The cause reported for any read that ended before the bytes it needed.
inline constexpr std::string_view kShortReadText = "failed to fill whole buffer";

}  // namespace halvorn
