#pragma once

#include <fmt/format.h>

#include <any>
#include <memory>
#include <string>
#include <string_view>

namespace keldra {

// A named, expected condition ("host not found"). Packages declare them as inline constants and
// callers compare by identity with Error::Is, never by message text.
class Sentinel {
 public:
  explicit constexpr Sentinel(const char* message) : message_(message) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;

  std::string_view Message() const { return message_; }

 private:
  const char* message_;
};

// An error value: a message, optionally the sentinel it stands for, and optionally the error it
// wraps. The message of a wrapping error already contains the cause's message after the prefix.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // NOLINTNEXTLINE(google-explicit-constructor): sentinels convert to errors where returned.
  Error(const Sentinel& sentinel) : message_(sentinel.Message()), sentinel_(&sentinel) {}

  template <typename... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
  }

  const std::string& Message() const { return message_; }
  // True when this error or any error it wraps is the given sentinel.
  bool Is(const Sentinel& sentinel) const;
  // The wrapped error, or null.
  const Error* Cause() const { return cause_.get(); }

  // Facts of the failure for callers that answer with more than its text (who holds a
  // conflicting key, say): the first detail of type T on this error or on one it wraps, or null.
  template <typename T>
  const T* Detail() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->detail_ == nullptr) continue;
      if (const T* d = std::any_cast<T>(e->detail_.get())) return d;
    }
    return nullptr;
  }
  // This error, carrying `detail` for Detail<T>.
  template <typename T>
  Error WithDetail(T detail) && {
    detail_ = std::make_shared<const std::any>(std::move(detail));
    return std::move(*this);
  }

  // "prefix: cause" with the cause kept for Is.
  friend Error Wrap(std::string_view prefix, Error cause);
  // A new error with its own message and the given sentinel, wrapping cause.
  friend Error WrapAs(const Sentinel& sentinel, std::string message, Error cause);

 private:
  std::string message_;
  const Sentinel* sentinel_ = nullptr;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::any> detail_;
};

Error Wrap(std::string_view prefix, Error cause);
Error WrapAs(const Sentinel& sentinel, std::string message, Error cause);

}  // namespace keldra

template <>
struct fmt::formatter<keldra::Error> : fmt::formatter<std::string_view> {
  auto format(const keldra::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
