// FakeOutbound - both ends of a fake outbound connection.
#include "testkit/FakeOutbound.h"

namespace smtp::testkit {

using State = FakeOutboundLink::State;

// Joins the test's end and the component's end through one shared FakeOutboundLink, which holds
// the state and the text under way in both directions. The peer's calls move the state from
// Connecting to Open or Ended and post an event to the component's end while link_->local is set.
// Calls that do not fit the state are ignored.
void FakePeer::Accept() {
  if (link_->state != State::Connecting) return;
  link_->state = State::Open;
  if (link_->local) link_->local->PostConnected();
}

void FakePeer::Refuse(const std::string& reason) {
  if (link_->state != State::Connecting) return;
  link_->state = State::Ended;
  if (link_->local) link_->local->PostEnded(reason);
}

void FakePeer::Send(std::string_view text) {
  if (link_->state != State::Open) return;
  // Comes before PostArrival, which measures what is waiting.
  link_->toLocal.append(text);
  if (link_->local) link_->local->PostArrival();
}

std::string FakePeer::Read() {
  std::string text;
  text.swap(link_->toPeer);
  return text;
}

void FakePeer::HangUp(const std::string& reason) {
  if (link_->state == State::Ended) return;
  link_->state = State::Ended;
  if (link_->local) link_->local->PostEnded(reason);
}

FakeOutbound::FakeOutbound(EventQueue& queue, std::shared_ptr<FakeOutboundLink> link,
                           OutboundEvents& events)
    : queue_(queue), link_(std::move(link)), events_(events) {
  // The link keeps this raw pointer until Close clears it, so the object must stay at its address.
  link_->local = this;
}

FakeOutbound::~FakeOutbound() {
  Close();
}

void FakeOutbound::Send(std::string_view text) {
  // As the real one: text for a connection that has ended is dropped; before Connected it waits.
  if (link_->localClosed || link_->state == State::Ended) return;
  // Also done while Connecting, so the peer can read the text before it accepts.
  link_->toPeer.append(text);
  link_->everSent.append(text);
}

void FakeOutbound::GetData(std::string& data) {
  data.clear();
  data.swap(link_->toLocal);
}

void FakeOutbound::Close() {
  link_->localClosed = true;
  link_->local = nullptr;
  // Posted events capture this, so their source is invalidated before the object goes.
  source_.Invalidate();
}

void FakeOutbound::PostConnected() {
  queue_.Post(source_, [this] { events_.Connected(); });
}

void FakeOutbound::PostArrival() {
  // Counts everything not yet fetched: "ab" and then "cd" announce 2 and 4 bytes, and one GetData
  // may take all four.
  const size_t bytes = link_->toLocal.size();
  queue_.Post(source_, [this, bytes] { events_.DataArrival(bytes); });
}

void FakeOutbound::PostEnded(const std::string& reason) {
  queue_.Post(source_, [this, reason] { events_.Ended(reason); });
}

}  // namespace smtp::testkit
