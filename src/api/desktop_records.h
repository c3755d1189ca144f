#pragma once
// Records of the desktop API.

#include <boost/describe.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "utils/string_enum.h"

namespace ruvela::api {

enum class StorageType { FIXED, REMOVABLE, USB, NETWORK };
RUVELA_ENUM_TEXTS(StorageType, {StorageType::FIXED, "MACHINE"}, {StorageType::REMOVABLE, "REMOVABLE"},
                  {StorageType::USB, "USB"}, {StorageType::NETWORK, "NETWORK"})

// A storage device with at least one mounted file system (backups).
struct StorageDevice {
  std::string id;
  StorageType type = StorageType::FIXED;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t free_space = 0;
  std::vector<std::string> mount_points;
  bool operator==(const StorageDevice&) const = default;
};
BOOST_DESCRIBE_STRUCT(StorageDevice, (), (id, type, name, size, free_space, mount_points))

}  // namespace ruvela::api
