#pragma once

#include "core/error.h"

#include <string>

namespace quillora::database {

// An error reported by the engine: a failed statement, a constraint, a
// vector of the wrong width. `code` is the engine's extended result code.
class DatabaseError : public Error {
public:
    DatabaseError(const std::string& message, int code) : Error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

}  // namespace quillora::database
