#pragma once
// Drive's partial-response "fields" parameter: parsing a selection against the
// resource schema of a reply (unknown names are refused as the service refuses
// them) and cutting a reply down to the selection.
//
// Syntax (a loose XPath, as the service takes it):
//   fields    := selection ("," selection)*      blanks around names are allowed
//   selection := path ["(" fields ")"]
//   path      := name ("/" name)*
//   name      := letters, digits and "_" | "*"
// "a/b" selects b inside a; "a(b,c)" selects b and c inside a (every element
// when a is a list); "*" selects everything at its level; a name that refers
// to an object, selected without a sub-selection, selects all of it.

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ruvela::fakecloud {

// The field names of one JSON object type of the Drive v3 reference. A
// property maps to the schema of its value (the element's, for a list of
// objects) or to nullptr for a plain value (text, number, boolean, or a list
// of those). An open schema (the string maps appProperties, properties,
// exportLinks, ...) accepts any name at any depth.
struct FieldSchema {
  std::map<std::string, const FieldSchema*, std::less<>> props;
  bool open = false;
};

// The reply schemas of the Drive v3 methods the emulator serves.
namespace drive_schema {
const FieldSchema& file();
const FieldSchema& file_list();
const FieldSchema& about();
const FieldSchema& change_list();
const FieldSchema& start_page_token();
const FieldSchema& drive();
const FieldSchema& drive_list();
const FieldSchema& revision();
}  // namespace drive_schema

// A parsed selection: everything below this level, or the named members.
struct FieldMask {
  bool all = false;
  std::map<std::string, FieldMask, std::less<>> members;

  // Parses `text` and checks every name against `schema`. Throws DriveError
  // 400 "invalidParameter" ("Invalid field selection <name>", location
  // "fields") for a name the schema does not have or a malformed text.
  static FieldMask parse(std::string_view text, const FieldSchema& schema);

  // Everything.
  static FieldMask everything();

  // The selected part of `value` (a copy; members the value lacks stay absent).
  nlohmann::json apply(const nlohmann::json& value) const;
};

}  // namespace ruvela::fakecloud
