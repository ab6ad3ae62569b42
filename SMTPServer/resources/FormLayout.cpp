// FormLayout - looking up a dialog's elements by name.
#include "SMTPServer/resources/FormLayout.h"

#include "SMTPServer/types/SMTPError.h"

namespace smtp {

const Element& FormLayout::Find(std::string_view name) const {
  for (const auto& element : Elements) {
    if (element.Name == name) return element;
  }
  throw SMTPError(ErrorNumber::InvalidArgument,
                  Name + " has no element named " + std::string(name));
}

}  // namespace smtp
