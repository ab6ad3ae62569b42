// PrefixedStream - a TCP socket whose reads first give back bytes already taken from it.
//
// The TLS stream of a connection reads through it: after a PROXY header the client's handshake
// may have begun in the same arrival as the header, and those bytes must reach the handshake
// before anything the socket still holds.
#pragma once

#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <cstddef>
#include <string>
#include <utility>

namespace smtp::os {

class PrefixedStream {
 public:
  using lowest_layer_type = asio::ip::tcp::socket::lowest_layer_type;
  using executor_type = asio::ip::tcp::socket::executor_type;

  PrefixedStream(asio::ip::tcp::socket& socket, std::string prefix)
      : socket_(socket), prefix_(std::move(prefix)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }

  // What is left of the prefix is read first, completing as any read does (never inside the
  // call); then the socket's own.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          if (taken_ == prefix_.size()) {
            return socket_.async_read_some(into, std::move(handler));
          }
          const std::size_t n = asio::buffer_copy(into, asio::buffer(prefix_) + taken_);
          taken_ += n;
          if (taken_ == prefix_.size()) {
            std::string().swap(prefix_);
            taken_ = 0;
          }
          asio::post(socket_.get_executor(), [handler = std::move(handler), n]() mutable {
            std::move(handler)(asio::error_code(), n);
          });
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  asio::ip::tcp::socket& socket_;
  std::string prefix_;
  std::size_t taken_ = 0;
};

}  // namespace smtp::os
