// Names of the wire's error codes, as logs and error frames show them.
#include "server/rooms/wire.h"

namespace kestrova::rooms::wire {

// Maps an error code to its enumerator's name through a switch with one case for each listed code
// and no default. A value outside the enumeration, such as 12 cast to ErrorCode, falls past the
// switch and gives "Unknown", so the result is never empty.
std::string_view ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::Malformed:
      return "Malformed";
    case ErrorCode::UnknownKind:
      return "UnknownKind";
    case ErrorCode::TooLarge:
      return "TooLarge";
    case ErrorCode::VersionMismatch:
      return "VersionMismatch";
    case ErrorCode::NotAuthenticated:
      return "NotAuthenticated";
    case ErrorCode::RateLimited:
      return "RateLimited";
    case ErrorCode::Overloaded:
      return "Overloaded";
    case ErrorCode::ShuttingDown:
      return "ShuttingDown";
    case ErrorCode::IdleTimeout:
      return "IdleTimeout";
    case ErrorCode::SlowReader:
      return "SlowReader";
    case ErrorCode::Refused:
      return "Refused";
  }
  return "Unknown";
}

}  // namespace kestrova::rooms::wire
