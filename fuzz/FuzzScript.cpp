// FuzzScript - decoding of the fuzzer's bytes.
#include "fuzz/FuzzScript.h"

namespace smtp::fuzz {

namespace {
constexpr uint8_t Escape = 0xFF;
constexpr int16_t MaxConnections[] = {16, 0, 1, 2};
constexpr int16_t Timeouts[] = {10, 0, 1, 30};
constexpr TlsOffer TlsOffers[] = {TlsOffer::None, TlsOffer::StartTls, TlsOffer::Required,
                                  TlsOffer::Implicit};

// Good for one Run, which moves the script out. Text gathers in arrival_ across steps, and every
// other action calls EndArrival before adding its own, so actions keep the order of the input.
class Decoder {
 public:
  Decoder(const uint8_t* data, size_t size, size_t maxText)
      : data_(data), size_(size), maxText_(maxText) {}

  Script Run() {
    // Each settings group counts only directly behind the one before it. A group cut short is left
    // to Step, which reads 0xFF 0x05 as the end of an arrival.
    if (size_ >= 3 && data_[0] == Escape && data_[1] == 5) {
      const uint8_t c = data_[2];
      // For example c = 0x16 gives one connection (c & 3 is 2), Timeout 0 ((c >> 2) & 3 is 1) and
      // the spool, without stages.
      script_.settings.maxConnection = MaxConnections[c & 3];
      script_.settings.timeout = Timeouts[(c >> 2) & 3];
      script_.settings.spool = (c & 0x10) != 0;
      // A message the host holds beside spool files that fail is left for another day.
      script_.settings.stages = (c & 0x30) == 0x20;
      pos_ = 3;
      if (size_ >= 6 && data_[3] == Escape && data_[4] == 5) {
        script_.settings.tls = TlsOffers[data_[5] & 3];
        script_.settings.proxy = static_cast<Settings::Proxy>((data_[5] >> 2) & 3);
        pos_ = 6;
        if (size_ >= 9 && data_[6] == Escape && data_[7] == 5) {
          script_.settings.auth = Auth(data_[8], script_.settings.tls);
          pos_ = 9;
        }
      }
    }
    while (pos_ < size_) Step();
    // The input may end in text, with no action behind it to close the arrival.
    EndArrival();
    return std::move(script_);
  }

 private:
  void Step() {
    const uint8_t b = data_[pos_++];
    if (b != Escape) return Text(std::string(1, static_cast<char>(b)));
    if (pos_ >= size_) return;
    const uint8_t op = data_[pos_++];
    // Tested before the modulo: 255 % 8 is 7, which would otherwise make it a Server action.
    if (op == Escape) return Text(std::string(1, static_cast<char>(Escape)));
    switch (op % 8) {
      case 1:
        EndArrival();
        // Changed only after EndArrival, which stamps the gathered text with current_. Op 0x21
        // gives 4 % 3, client 1.
        current_ = (op >> 3) % Clients;
        script_.actions.push_back({Action::Connect, current_, {}, 0, 0});
        break;
      case 2:
        EndArrival();
        script_.actions.push_back({Action::HangUp, current_, {}, 0, 0});
        break;
      case 3:
        EndArrival();
        script_.actions.push_back({Action::Advance, current_, {}, int64_t{op >> 3} * 500, 0});
        break;
      case 4: {
        // pos_ is already past op, so a single byte left over is read by the next Step.
        if (pos_ + 2 > size_) return;
        const size_t count = (size_t{data_[pos_]} + 1) * 64;
        Text(std::string(count, static_cast<char>(data_[pos_ + 1])));
        pos_ += 2;
        break;
      }
      case 5:
        EndArrival();
        if ((op >> 3) % 4 == 1 || (op >> 3) % 4 == 2) {
          script_.actions.push_back({Action::Handshake, current_, {}, 0, (op >> 3) % 4 == 1});
        } else if ((op >> 3) % 4 == 3) {
          script_.actions.push_back({Action::Answer, current_, {}, 0, 0});
        }
        break;
      case 6:
        EndArrival();
        script_.actions.push_back({Action::Files, current_, {}, 0, (op >> 3) % 8});
        break;
      case 7:
        EndArrival();
        script_.actions.push_back({Action::Server, current_, {}, 0, (op >> 3) % 2});
        break;
      default:
        EndArrival();
    }
  }

  // Only settings a server takes: AUTH over TLS only needs TLS, and required needs AUTH.
  static AuthTerms Auth(uint8_t a, TlsOffer tls) {
    // The caller has set TLS by now. With a = 5 and no TLS, TlsOnly becomes InClear and required
    // stays.
    constexpr AuthOffer Offers[] = {AuthOffer::None, AuthOffer::TlsOnly, AuthOffer::InClear,
                                    AuthOffer::TlsOnly};
    AuthTerms terms{Offers[a & 3], (a & 4) != 0};
    if (terms.offer == AuthOffer::TlsOnly && tls == TlsOffer::None)
      terms.offer = AuthOffer::InClear;
    if (terms.offer == AuthOffer::None) terms.required = false;
    return terms;
  }

  void Text(const std::string& text) {
    // A run that does not fit is dropped whole, not cut; shorter text after it may still fit.
    if (textSize_ + text.size() > maxText_) return;
    textSize_ += text.size();
    arrival_ += text;
  }

  void EndArrival() {
    if (arrival_.empty()) return;
    script_.actions.push_back({Action::Arrive, current_, std::move(arrival_), 0, 0});
    // A moved-from string has no promised content, and the next arrival must start empty.
    arrival_.clear();
  }

  const uint8_t* data_;
  size_t size_;
  size_t maxText_;
  size_t pos_ = 0;
  size_t textSize_ = 0;
  int current_ = 0;
  std::string arrival_;
  Script script_;
};
}  // namespace

Script Decode(const uint8_t* data, size_t size, size_t maxText) {
  return Decoder(data, size, maxText).Run();
}

}  // namespace smtp::fuzz
