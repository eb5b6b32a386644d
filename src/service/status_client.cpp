#include "service/status_client.h"

#include <httplib.h>

namespace rodirazid {

std::optional<std::string> FetchStatus(const ListenAddress& address, std::string& error) {
  httplib::Client client(address.host, address.port);
  client.set_connection_timeout(std::chrono::seconds(3));
  client.set_read_timeout(std::chrono::seconds(3));
  client.set_write_timeout(std::chrono::seconds(3));
  const httplib::Result result = client.Get("/status");
  if (!result) {
    error = "no answer from " + address.Text() + ": " + httplib::to_string(result.error());
    return std::nullopt;
  }
  if (result->status != 200) {
    error = address.Text() + " answered HTTP " + std::to_string(result->status);
    return std::nullopt;
  }
  return result->body;
}

}  // namespace rodirazid
