#pragma once

#include <expected>
#include <string>
#include <utility>

namespace core {

// What callers may need to tell apart; most errors are Generic and carry only their text.
enum class ErrorKind {
  Generic,
  Status,     // a refused request: Code holds the HTTP status code
  Transport,  // no response at all (connection refused, TLS failure, time-out)
  Timeout,
  Eof,
  Closed,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Generic, int code = 0)
      : text_(std::move(text)), kind_(kind), code_(code) {}

  const std::string& Text() const { return text_; }
  ErrorKind Kind() const { return kind_; }
  int Code() const { return code_; }

  bool operator==(const Error&) const = default;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Generic;
  int code_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::Generic, int code = 0) {
  return std::unexpected<Error>(Error(std::move(text), kind, code));
}

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace core
