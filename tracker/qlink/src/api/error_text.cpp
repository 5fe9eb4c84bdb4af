// qlink::errorText: the texts of the result codes of the flat functions.
#include <string>

#include "Qlink32.h"
#include "engine/qlink_servs.h"
#include "win/winsock.h"

namespace qlink {

namespace {

// Turns the integer result codes of the library into fixed English texts. One switch serves three
// ranges: the library's own codes, engine codes moved up by QLINK_ERR_ENGINE, and Winsock codes
// from 10000 on. Codes the switch does not name fall through to a generic text, so a caller gets a
// printable answer for any number.
constexpr int kHostNotFound = 11001;  // the resolver's "host not found"

}  // namespace

std::string errorText(int code) {
  switch (code) {
    case 0: return "success";
    case QLINK_ERR_PARSE: return "the controller's parameter file did not parse";
    case QLINK_ERR_REFUSED: return "command refused by the controller";
    case QLINK_ERR_RECORDS: return "the measurement returned no single record";
    case QLINK_ERR_BAD_LIST: return "bad parameter list";
    case QLINK_ERR_ABORTED: return "aborted";
    case QLINK_ERR_NAME: return "name not in its list";
    case QLINK_ERR_NOT_SET_UP: return "measurement not set up";
    case QLINK_ERR_MOVETO: return "move not possible";
    case QLINK_ERR_NO_SLOT: return "no free model slot";
    case QLINK_ERR_DATA: return "the controller's data file held part of a record or more records than asked for";
    case QLINK_ERR_NO_CONFIG:
      return "no usable configuration file for this tracker (see section TRACKER of qlink.ini)";
    case QLINK_ERR_ENGINE + QLINK_NOT_CONNECTED: return "not connected";
    case QLINK_ERR_BAD_SESSION: return "no session";
    case QLINK_ERR_ENGINE + QLINK_BUSY: return "controller busy or command not sent";
    case QLINK_ERR_ENGINE + QLINK_ALREADY_CONNECTED: return "already connected";
    case win::WSAENETUNREACH: return "network unreachable";
    case win::WSAECONNRESET: return "connection reset by the controller";
    case win::WSAETIMEDOUT: return "no answer from the controller (time-out)";
    case win::WSAECONNREFUSED: return "connection refused (nothing listens there)";
    case win::WSAEHOSTUNREACH: return "host unreachable";
    case kHostNotFound: return "host not found";
    default: break;
  }
  // Reached only by codes without a case of their own. The offset is taken off again, so
  // QLINK_ERR_ENGINE + n shows the engine's own number n. The bound of 10000 keeps Winsock codes
  // out: 10013, which has no case, reads "error".
  if (code > QLINK_ERR_ENGINE && code < 10000) return "controller error " + std::to_string(code - QLINK_ERR_ENGINE);
  return "error";
}

}  // namespace qlink
