/*
 * Gives each SendStatus and RecvStatus a short lower-case name. A value that matches no
 * enumerator, such as one cast from an out-of-range integer, falls past the switch to "unknown".
 */
#include "runtime/bounded_queue.hpp"

namespace zarn::runtime {

std::string_view to_string(SendStatus status) {
  switch (status) {
    case SendStatus::Sent:
      return "sent";
    case SendStatus::Replaced:
      return "replaced";
    case SendStatus::Full:
      return "full";
    case SendStatus::Closed:
      return "closed";
  }
  return "unknown";
}

std::string_view to_string(RecvStatus status) {
  switch (status) {
    case RecvStatus::Received:
      return "received";
    case RecvStatus::Empty:
      return "empty";
    case RecvStatus::Closed:
      return "closed";
    case RecvStatus::TimedOut:
      return "timed out";
  }
  return "unknown";
}

}  // namespace zarn::runtime
