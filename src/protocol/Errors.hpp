#pragma once
// Typed failures of the wire layer. Every failure of packing or decoding is one
// of these, so callers (the Python binding, the simulator) translate them once.

#include <cstddef>
#include <stdexcept>
#include <string>

namespace tavik::protocol {

enum class ErrorKind {
    Layout,          // bytes or values that do not fit a wire layout
    Assertion,       // failed consistency check (type mismatch, declared length)
    NotImplemented,  // a direction a message class does not support
    EnumValue,       // decoded value that no enumeration member carries
    TextDecode,      // bytes that are not valid UTF-8
    Construction,    // a record built with wrong or missing fields
};

class ProtocolError : public std::runtime_error {
public:
    ProtocolError(ErrorKind kind, std::string message)
        : std::runtime_error(std::move(message)), kind_(kind) {}
    ErrorKind kind() const noexcept { return kind_; }
    // Errors raised "without a message" have an empty what().
    bool hasMessage() const noexcept { return what()[0] != '\0'; }

private:
    ErrorKind kind_;
};

class LayoutError : public ProtocolError {
public:
    explicit LayoutError(std::string message) : ProtocolError(ErrorKind::Layout, std::move(message)) {}
};

class AssertionError : public ProtocolError {
public:
    explicit AssertionError(std::string message = {})
        : ProtocolError(ErrorKind::Assertion, std::move(message)) {}
};

class NotImplementedError : public ProtocolError {
public:
    explicit NotImplementedError(std::string message = {})
        : ProtocolError(ErrorKind::NotImplemented, std::move(message)) {}
};

class EnumValueError : public ProtocolError {
public:
    explicit EnumValueError(std::string message)
        : ProtocolError(ErrorKind::EnumValue, std::move(message)) {}
};

// Carries the whole byte run that failed to decode so that a caller with its
// own UTF-8 decoder (CPython) can re-run it and raise its native error.
class TextDecodeError : public ProtocolError {
public:
    TextDecodeError(std::string bytes, std::size_t start, std::size_t end, std::string reason)
        : ProtocolError(ErrorKind::TextDecode,
                        "'utf-8' codec can't decode bytes in position " + std::to_string(start) + "-" +
                            std::to_string(end > start ? end - 1 : start) + ": " + reason),
          bytes_(std::move(bytes)), start_(start), end_(end), reason_(std::move(reason)) {}
    const std::string& bytes() const noexcept { return bytes_; }  // the text field's raw bytes
    std::size_t start() const noexcept { return start_; }         // first offending byte
    std::size_t end() const noexcept { return end_; }             // one past the last offending byte
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string bytes_;
    std::size_t start_;
    std::size_t end_;
    std::string reason_;
};

class ConstructionError : public ProtocolError {
public:
    explicit ConstructionError(std::string message)
        : ProtocolError(ErrorKind::Construction, std::move(message)) {}
};

}  // namespace tavik::protocol
