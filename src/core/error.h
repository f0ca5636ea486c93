#pragma once

#include <stdexcept>
#include <string>

namespace quillora {

// The one base of every failure the program raises itself. Messages name what
// failed and why; they never carry an API key, a request header or transcript text.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Input that does not have the expected form: a malformed text, a value of the
// wrong kind, an enumeration text that names no member.
class ValueError : public Error {
public:
    using Error::Error;
};

// A lookup by key that found nothing where the caller required a result.
class KeyError : public Error {
public:
    using Error::Error;
};

}  // namespace quillora
