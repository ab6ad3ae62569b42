// ControlSite - what the component tells its container besides events.
//
// A property put signals a change naming the property; the container takes it as the sign that
// the instance has settings to save.
#pragma once

#include <string_view>

namespace smtp {

class ControlSite {
 public:
  virtual ~ControlSite() = default;
  // Called after a put has stored its value, with the property's name.
  virtual void PropertyChanged(std::string_view PropertyName) = 0;
};

}  // namespace smtp
