/*
 * Renders error text and builds cause chains: wrap makes a new outer error that holds the old one
 * through a shared pointer, root walks that chain inward, and text joins the messages from the
 * outside in.
 */
#include "core/error.hpp"

#include <cstring>

namespace halvorn {

std::string AdapterError::text() const {
  struct Render {
    std::string operator()(const NotInstalled& v) const {
      return "required binary '" + v.binary + "' was not found in PATH \u2014 " + v.install_hint;
    }
    std::string operator()(const InitializationFailed& v) const {
      return "model initialization failed: " + v.reason;
    }
    std::string operator()(const ModelLoadFailed& v) const {
      return "model load failed for '" + v.path + "': " + v.reason;
    }
    std::string operator()(const InferenceFailed& v) const { return "inference failed: " + v.reason; }
    std::string operator()(const UnsupportedConfiguration& v) const {
      return "unsupported configuration: " + v.detail;
    }
  };
  return std::visit(Render{}, variant_);
}

Error::Error(std::string message) : message_(std::move(message)) {}

// The adapter's text becomes the message, so text() shows it like any other error while adapter()
// still exposes the typed failure.
Error::Error(AdapterError adapter) : message_(adapter.text()), adapter_(std::move(adapter)) {}

Error Error::wrap(std::string context) const& {
  Error outer(std::move(context));
  // Copies this error so the caller's value stays usable; the && overload below moves it instead.
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

Error Error::wrap(std::string context) && {
  Error outer(std::move(context));
  outer.cause_ = std::make_shared<const Error>(std::move(*this));
  return outer;
}

const Error& Error::root() const noexcept {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

std::string Error::text() const {
  std::string out = message_;
  // An error "export failed" wrapping "disk full" renders as "export failed: disk full".
  for (const Error* e = cause_.get(); e != nullptr; e = e->cause_.get()) {
    out += ": ";
    out += e->message_;
  }
  return out;
}

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // Uses whichever pointer strerror_r returned, which covers both the filled buffer and a static
  // string.
  return text;
}

Error os_error(int errnum) { return Error(os_error_text(errnum)); }

}  // namespace halvorn
