#pragma once
// The app and desktop API functions that the application object provides from
// the platform adapters.

#include <string>

#include "api/api_function.h"

namespace ruvela::api::app {
// Asks the application to quit; returns at once.
inline APIFunction<void()> quit{"quit"};
inline APIFunction<std::string()> get_version{"get_version"};
}  // namespace ruvela::api::app

namespace ruvela::api::desktop {
// (message, action, important)
inline APIFunction<void(std::string, std::string, bool)> display_notification{"display_notification"};
}  // namespace ruvela::api::desktop
