#include "utils/records.h"

namespace ruvela::utils {

void remove_nulls(nlohmann::ordered_json& value) {
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end();) {
    if (it->is_null()) {
      it = value.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace ruvela::utils
