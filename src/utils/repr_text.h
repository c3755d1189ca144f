#pragma once
// The small text pieces of the debug form (see records.h): Python-style quoted
// strings, floating-point numbers and unqualified type names. Non-template, so
// every user of repr() shares one compiled copy.

#include <string>
#include <string_view>
#include <typeinfo>

namespace ruvela::utils {

// Appends `text` in single quotes, Python-style: backslash and single quote
// escaped, \n \r \t as such, other control characters (C0, DEL and the C1 range
// U+0080–U+009F) as \xNN, every byte that is not part of valid UTF-8 as \xNN;
// other characters pass through unchanged.
void append_quoted(std::string& out, std::string_view text);
std::string quoted(std::string_view text);

// Appends a double in its shortest round-trip form, Python-style: positional
// with at least one decimal ("1.0", "2.5", "123456789012345.0") when the decimal
// exponent is in [-4, 16), otherwise scientific ("1e+16", "1e-05"); "inf",
// "-inf", "nan".
void append_float(std::string& out, double value);

// The demangled name of a type without its namespaces or enclosing classes
// ("ruvela::gd::Kind" → "Kind"); template arguments keep their qualification.
std::string short_type_name(const std::type_info& type);

}  // namespace ruvela::utils
