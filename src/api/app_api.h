#pragma once
// The app and desktop API functions that the application object provides from
// the platform adapters.

#include <string>
#include <utility>
#include <vector>

#include "api/api_function.h"
#include "api/desktop_records.h"

namespace ruvela::api::app {
// Asks the application to quit; returns at once.
inline APIFunction<void()> quit{"quit"};
inline APIFunction<std::string()> get_version{"get_version"};
// The whole system's paused flag (kept across restarts).
inline APIFunction<bool()> get_paused{"get_paused"};
inline APIFunction<void(bool)> set_paused{"set_paused"};
}  // namespace ruvela::api::app

namespace ruvela::api::desktop {
// (message, action, important)
inline APIFunction<void(std::string, std::string, bool)> display_notification{"display_notification"};
inline APIFunction<std::pair<std::string, std::string>()> get_platform_pair{"get_platform_pair"};
// (include_remote, allow_duplicates)
inline APIFunction<std::vector<StorageDevice>(bool, bool)> get_storages{"get_storages"};
inline APIFunction<std::string()> get_app_version{"get_app_version"};
inline APIFunction<std::string()> get_platform_string{"get_platform_string"};
inline APIFunction<std::string()> get_user_agent_platform{"get_user_agent_platform"};
}  // namespace ruvela::api::desktop
