// RealHostPlatform - the platform over the operating system, for each thread that creates an
// instance through the module.
#pragma once

#include <memory>

#include "SMTPServer/control/HostPlatform.h"

namespace smtp {

std::unique_ptr<HostPlatform> MakeRealHostPlatform();

}  // namespace smtp
