/*
 * Turns errno values into Errors with a mapped kind and a readable text, optionally led by the
 * caller's context, names the kinds, and raises fatal failures as an exception rather than a
 * returned value.
 */
#include "util/status.h"

#include <cerrno>
#include <cstring>

namespace velkora {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNotFound: return "not found";
    case ErrorKind::kPermissionDenied: return "permission denied";
    case ErrorKind::kAlreadyExists: return "already exists";
    case ErrorKind::kWouldBlock: return "would block";
    case ErrorKind::kInvalidInput: return "invalid input";
    case ErrorKind::kInvalidData: return "invalid data";
    case ErrorKind::kUnexpectedEof: return "unexpected end of file";
    case ErrorKind::kWriteZero: return "write zero";
    case ErrorKind::kInterrupted: return "interrupted";
    case ErrorKind::kOther: return "other";
  }
  return "other";
}

static ErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::kNotFound;
    case EACCES:
    case EPERM: return ErrorKind::kPermissionDenied;
    case EEXIST: return ErrorKind::kAlreadyExists;
    // On Linux EAGAIN has the same value and lands here too; a second case for it would not
    // compile.
    case EWOULDBLOCK: return ErrorKind::kWouldBlock;
    case EINVAL: return ErrorKind::kInvalidInput;
    case EINTR: return ErrorKind::kInterrupted;
    default: return ErrorKind::kOther;
  }
}

Error Error::from_errno(int err) {
  // ENOENT gives kNotFound and a text ending in "(os error 2)"; the number still identifies the
  // failure when the kind is only kOther.
  return {kind_of_errno(err), std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"};
}

Error Error::from_errno(int err, std::string_view context) {
  Error e = from_errno(err);
  // Only the text gains the prefix; the kind stays as mapped.
  e.message = std::string(context) + ": " + e.message;
  return e;
}

void fatal(std::string msg) { throw FatalError(std::move(msg)); }

}  // namespace velkora
