// MetricsServer - the HTTP side of --metrics: GET /metrics (the text format) and GET /health (200
// while the program listens, 503 once it drains or closes: a balancer's check).
//
// Served on threads of its own, so a slow scrape never holds a worker's loop.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "SMTPServer/types/EndpointAddress.h"
#include "host/Metrics.h"

struct mg_context;
struct mg_connection;

namespace smtp::host {

// --metrics' value: the one address syntax (inet: only), or a port alone on loopback; port 0
// allowed. nullopt with why in *error.
std::optional<EndpointAddress> ParseMetricsAddress(const std::string& text, std::string* error);

class MetricsServer {
 public:
  // Listens at address (an inet: one; port 0: the system's choice); throws with the reason.
  MetricsServer(const EndpointAddress& address, const Metrics& metrics);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The port it listens on.
  int Port() const { return port_; }
  // From now on /health answers 503.
  void Leaving() { listening_ = false; }

 private:
  static int ServeMetrics(mg_connection* connection, void* self);
  static int ServeHealth(mg_connection* connection, void* self);

  const Metrics& metrics_;
  std::atomic<bool> listening_{true};
  mg_context* context_ = nullptr;
  int port_ = 0;
};

}  // namespace smtp::host
