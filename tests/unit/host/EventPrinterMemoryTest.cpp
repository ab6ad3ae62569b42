// The heap a NewMailData line takes beside the message: at most the message's size again, whatever
// its bytes become in the line. An executable of its own, since it replaces operator new.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <ostream>
#include <string>

#include "SMTPServer/types/Variant.h"
#include "host/EventOutput.h"
#include "host/EventPrinter.h"
#include "testkit/DiscardingBuffer.h"

namespace {

// Bytes held through operator new now, and the most held since the last reset.
std::atomic<size_t> inUse{0};
std::atomic<size_t> peak{0};

void Took(size_t size) {
  const size_t now = inUse.fetch_add(size, std::memory_order_relaxed) + size;
  size_t high = peak.load(std::memory_order_relaxed);
  while (now > high && !peak.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  Took(::malloc_usable_size(p));
  return p;
}
void* operator new[](std::size_t size) {
  return ::operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return ::operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept {
  if (!p) return;
  inUse.fetch_sub(::malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  ::operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  ::operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  ::operator delete(p);
}

namespace smtp::host {
namespace {

TEST(EventPrinterMemoryTest, AJsonLineTakesAtMostTheMessagesSizeAgain) {
  constexpr size_t Size = 8 << 20;
  struct Case {
    const char* label;
    char first, last;  // the body cycles through these bytes
    size_t lineBytes;  // per byte of the body, about
  };
  const Case cases[] = {
      {"control bytes (six each in the line)", '\x01', '\x07', 6},
      {"bytes above 127 (two each)", '\x80', '\xff', 2},
      {"plain text (one each)", 'a', 'z', 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string body(Size, '\0');
    for (size_t i = 0; i < Size; ++i) {
      body[i] = static_cast<char>(
          static_cast<unsigned char>(c.first) +
          i % (static_cast<unsigned char>(c.last) - static_cast<unsigned char>(c.first) + 1));
    }
    testkit::DiscardingBuffer sink;
    std::ostream out(&sink);
    EventOutput output(out, out);
    EventPrinter printer(output, EventFormat::Json, [] { return 25; });
    Variant from(std::string("FROM:<ann@example.org>")), to(std::string("TO:<bob@example.org>"));

    const size_t before = inUse.load();
    peak.store(before);
    printer.NewMailData(from, to, body);
    const size_t beside = peak.load() - before;

    EXPECT_GE(sink.written, Size * c.lineBytes);  // the whole line went out
    EXPECT_LT(beside, Size) << beside << " bytes of heap beside a message of " << Size;
  }
}

}  // namespace
}  // namespace smtp::host
