#include "db/errors.h"

#include <fmt/format.h>

namespace ruvela::db {

DBLockedError::DBLockedError(std::string_view class_name)
    : DBError(fmt::format("The database file is currently locked ({}).", class_name)) {}

DBCorruptedError::DBCorruptedError(std::string_view class_name)
    : DBError(fmt::format("The database file is corrupted or unusable ({}).", class_name)) {}

}  // namespace ruvela::db
