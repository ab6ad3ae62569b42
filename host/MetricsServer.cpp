#include "host/MetricsServer.h"

#include <civetweb.h>

#include <stdexcept>

namespace smtp::host {

namespace {

// civetweb's form of the address: "127.0.0.1:9100", "[::1]:9100".
std::string ListeningPorts(const EndpointAddress& address) {
  if (address.Family != EndpointAddress::Kind::Inet) {
    throw std::invalid_argument("--metrics needs an inet: address, not " + address.Text());
  }
  const bool v6 = address.Host.find(':') != std::string::npos;
  return (v6 ? "[" + address.Host + "]" : address.Host) + ":" + std::to_string(address.Port);
}

int Reply(mg_connection* connection, int status, const char* type, const std::string& body) {
  mg_printf(connection,
            "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: "
            "close\r\n\r\n",
            status, mg_get_response_code_text(connection, status), type, body.size());
  mg_write(connection, body.data(), body.size());
  return status;
}

}  // namespace

std::optional<EndpointAddress> ParseMetricsAddress(const std::string& text, std::string* error) {
  const bool portAlone = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  auto address = ParseEndpointAddress(portAlone ? "inet:127.0.0.1:" + text : text, error, true);
  if (address && address->Family != EndpointAddress::Kind::Inet) {
    if (error) *error = "--metrics needs an inet: address or a port, not \"" + text + "\"";
    return std::nullopt;
  }
  return address;
}

MetricsServer::MetricsServer(const EndpointAddress& address, const Metrics& metrics)
    : metrics_(metrics) {
  const std::string ports = ListeningPorts(address);
  const char* options[] = {"listening_ports", ports.c_str(), "num_threads", "2", nullptr};
  mg_callbacks callbacks{};
  // civetweb's own messages would go to standard error unasked; the failure below says it.
  callbacks.log_message = [](const mg_connection*, const char*) { return 1; };
  mg_init_library(0);
  context_ = mg_start(&callbacks, nullptr, options);
  if (!context_) {
    mg_exit_library();
    throw std::runtime_error("--metrics " + address.Text() +
                             ": cannot listen there (in use, or not an address of this host)");
  }
  mg_server_port bound{};
  if (mg_get_server_ports(context_, 1, &bound) == 1) port_ = bound.port;
  mg_set_request_handler(context_, "/metrics$", &MetricsServer::ServeMetrics, this);
  mg_set_request_handler(context_, "/health$", &MetricsServer::ServeHealth, this);
}

MetricsServer::~MetricsServer() {
  mg_stop(context_);
  mg_exit_library();
}

int MetricsServer::ServeMetrics(mg_connection* connection, void* self) {
  const auto& server = *static_cast<MetricsServer*>(self);
  return Reply(connection, 200, "text/plain; version=0.0.4", server.metrics_.Text());
}

int MetricsServer::ServeHealth(mg_connection* connection, void* self) {
  const auto& server = *static_cast<MetricsServer*>(self);
  if (server.listening_) return Reply(connection, 200, "text/plain", "listening\n");
  return Reply(connection, 503, "text/plain", "draining\n");
}

}  // namespace smtp::host
