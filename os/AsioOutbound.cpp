// AsioOutbound - resolving, connecting, reading and writing an outbound connection.
#include "os/AsioOutbound.h"

#include <asio/connect.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>
#include <functional>
#include <system_error>
#include <vector>

#include "os/AsioContext.h"

namespace smtp::os {

namespace {
// What one receive reads at most; the owner fetches it all at each arrival.
constexpr size_t kReadRoom = 16 * 1024;
}  // namespace

struct AsioOutbound::Link : std::enable_shared_from_this<Link> {
  Link(asio::io_context& context, EndpointAddress to)
      : socket(context), resolver(context), address(std::move(to)) {}

  asio::generic::stream_protocol::socket socket;
  asio::ip::tcp::resolver resolver;
  EndpointAddress address;
  // The owner's side, null once it has closed: each event is posted through it.
  std::function<void(std::function<void(OutboundEvents&)>)> post;
  std::string input;    // received, not yet fetched
  std::string output;   // handed over, not yet being written
  std::string writing;  // what the write in flight writes from
  std::string room;     // what the receive in flight reads into
  bool connected = false;
  bool writingNow = false;
  bool ended = false;    // Ended has been posted (or the owner closed): nothing more is posted
  bool closing = false;  // the owner has let go: close once the output has gone

  void Start();
  void ConnectTo(asio::ip::tcp::resolver::results_type results);
  void Opened();
  void Receive();
  void Write();
  void End(const std::string& reason);
  void Finish();
};

void AsioOutbound::Link::Start() {
  if (address.Family == EndpointAddress::Kind::Unix) {
    asio::local::stream_protocol::endpoint endpoint;
    try {
      endpoint = asio::local::stream_protocol::endpoint(address.Path);
    } catch (const std::system_error& e) {
      // No connection began: the failure goes out as an event all the same, never from the call.
      asio::post(socket.get_executor(), [self = shared_from_this(), why = e.code().message()] {
        self->End("cannot connect: " + why);
      });
      return;
    }
    socket.async_connect(endpoint, [self = shared_from_this()](const asio::error_code& error) {
      if (error) return self->End("cannot connect: " + error.message());
      self->Opened();
    });
    return;
  }
  resolver.async_resolve(
      address.Host, std::to_string(address.Port), asio::ip::tcp::resolver::numeric_service,
      [self = shared_from_this()](const asio::error_code& error,
                                  asio::ip::tcp::resolver::results_type results) {
        if (error)
          return self->End("cannot connect: cannot resolve " + self->address.Host + ": " +
                           error.message());
        self->ConnectTo(std::move(results));
      });
}

void AsioOutbound::Link::ConnectTo(asio::ip::tcp::resolver::results_type results) {
  if (closing) return;
  std::vector<asio::generic::stream_protocol::endpoint> endpoints;
  for (const auto& entry : results) endpoints.emplace_back(entry.endpoint());
  asio::async_connect(socket, endpoints,
                      [self = shared_from_this()](const asio::error_code& error,
                                                  const asio::generic::stream_protocol::endpoint&) {
                        if (error) return self->End("cannot connect: " + error.message());
                        self->Opened();
                      });
}

void AsioOutbound::Link::Opened() {
  if (closing) return Finish();
  connected = true;
  if (post) post([](OutboundEvents& events) { events.Connected(); });
  Receive();
  Write();
}

void AsioOutbound::Link::Receive() {
  room.resize(kReadRoom);
  socket.async_read_some(
      asio::buffer(room), [self = shared_from_this()](const asio::error_code& error, size_t n) {
        if (n > 0 && !self->closing) {
          self->input.append(self->room.data(), n);
          const size_t waiting = self->input.size();
          if (self->post)
            self->post([waiting](OutboundEvents& events) { events.DataArrival(waiting); });
        }
        if (error == asio::error::eof) return self->End("closed by the peer");
        if (error) return self->End(error.message());
        self->Receive();
      });
}

void AsioOutbound::Link::Write() {
  if (!connected || writingNow || ended) return;
  if (output.empty()) {
    if (closing) Finish();
    return;
  }
  writing.swap(output);
  output.clear();
  writingNow = true;
  asio::async_write(socket, asio::buffer(writing),
                    [self = shared_from_this()](const asio::error_code& error, size_t) {
                      self->writingNow = false;
                      self->writing.clear();
                      if (error) return self->End(error.message());
                      self->Write();
                    });
}

void AsioOutbound::Link::End(const std::string& reason) {
  if (std::exchange(ended, true)) return;
  if (post) post([reason](OutboundEvents& events) { events.Ended(reason); });
  Finish();
}

void AsioOutbound::Link::Finish() {
  asio::error_code ignored;
  resolver.cancel();
  socket.shutdown(asio::socket_base::shutdown_both, ignored);
  socket.close(ignored);
}

AsioOutbound::AsioOutbound(AsioLoop& loop, const EndpointAddress& address, OutboundEvents& events)
    : loop_(loop), events_(events), link_(std::make_shared<Link>(AsioContext(loop), address)) {
  link_->post = [this](std::function<void(OutboundEvents&)> event) {
    loop_.Queue().Post(source_, [this, event = std::move(event)] { event(events_); });
  };
  link_->Start();
}

AsioOutbound::~AsioOutbound() {
  Close();
}

void AsioOutbound::Send(std::string_view text) {
  if (link_->closing || link_->ended) return;
  link_->output.append(text);
  link_->Write();
}

void AsioOutbound::GetData(std::string& data) {
  data.clear();
  data.swap(link_->input);
}

void AsioOutbound::Close() {
  source_.Invalidate();
  if (std::exchange(link_->closing, true)) return;
  link_->post = nullptr;
  link_->input.clear();
  // Connected and writing: the write's end closes it; otherwise now.
  if (!link_->writingNow) link_->Finish();
}

}  // namespace smtp::os
