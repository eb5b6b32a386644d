/*
 * Fetches /status from a running instance over HTTP with 3-second connect, read and write limits.
 * It returns the body, or sets `error` to a readable sentence and returns nothing.
 */
#include "service/status_client.h"

#include <httplib.h>

namespace rodirazid {
namespace {

// The library names its errors in a word ("Connection"); an administrator reading the line
// needs the whole of what went wrong.
std::string Words(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
      return "no connection could be made (nothing listens there, or the host is unreachable)";
    case httplib::Error::ConnectionTimeout:
      return "no connection within 3 s";
    case httplib::Error::Read:
      return "the connection was made, but no whole answer came within 3 s";
    case httplib::Error::Write:
      return "the connection was made, but the request could not be sent";
    default:
      return "the request failed (" + httplib::to_string(error) + ")";
  }
}

}  // namespace

std::optional<std::string> FetchStatus(const ListenAddress& address, std::string& error) {
  httplib::Client client(address.host, address.port);
  client.set_connection_timeout(std::chrono::seconds(3));
  client.set_read_timeout(std::chrono::seconds(3));
  client.set_write_timeout(std::chrono::seconds(3));
  const httplib::Result result = client.Get("/status");
  // No result means no HTTP answer at all; Words turns the library's error code into that
  // sentence.
  if (!result) {
    error = "no answer from " + address.Text() + ": " + Words(result.error());
    return std::nullopt;
  }
  // Any status other than 200 counts as a failure, and the answer's body is then not returned.
  if (result->status != 200) {
    error = address.Text() + " answered HTTP " + std::to_string(result->status);
    return std::nullopt;
  }
  return result->body;
}

}  // namespace rodirazid
