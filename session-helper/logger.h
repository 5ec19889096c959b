#pragma once

#include "platform/log/log.h"

namespace dudadoza {

// The helper's one logger: subsystem "com.ziruvod.identity", category "helper".
const platform::log::Logger& logger();

}  // namespace dudadoza
