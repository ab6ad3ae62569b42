// RecordingSite - a container site that writes down every property change the instance signals.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "SMTPServer/control/ControlSite.h"

namespace smtp::testkit {

struct RecordingSite : ControlSite {
  void PropertyChanged(std::string_view name) override { changes.emplace_back(name); }
  // The names signalled, in order.
  std::vector<std::string> changes;
};

}  // namespace smtp::testkit
