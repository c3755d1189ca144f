/*
 * Prints the fixed mask and ignores the value, hiding even its length.
 */
#include "utils/concealed.h"

#include <ostream>

namespace ruvela::utils {

std::ostream& operator<<(std::ostream& out, const ConcealedStr&) { return out << "'***'"; }

}  // namespace ruvela::utils
