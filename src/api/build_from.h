#pragma once
// Building API records from other described objects.
//
//   auto acc = api::build_from<Account>(syncer_info);            // every same-named field
//   auto acc = api::build_from<Account>(info, {"id", "email"});  // only these
//
// A field of the record is copied from the source's field of the same name;
// a record field named in `names` that the source lacks (or that cannot take the
// source's type) is an error (std::invalid_argument naming it). Fields not copied
// keep the record's default. Later sources can be layered with build_onto.

#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ruvela::api {

// Copies into `record` the fields the source shares with it (all, or `names`).
template <class R, class S>
R& build_onto(R& record, const S& source, std::initializer_list<std::string_view> names = {}) {
  using namespace boost::describe;
  std::vector<std::string_view> wanted(names);
  std::vector<std::string_view> copied;
  boost::mp11::mp_for_each<describe_members<R, mod_public | mod_inherited>>([&](auto rd) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), std::string_view(rd.name)) == wanted.end()) return;
    boost::mp11::mp_for_each<describe_members<S, mod_public | mod_inherited>>([&](auto sd) {
      if (std::strcmp(rd.name, sd.name) != 0) return;
      using To = std::remove_reference_t<decltype(record.*rd.pointer)>;
      using From = std::remove_cvref_t<decltype(source.*sd.pointer)>;
      if constexpr (std::is_assignable_v<To&, const From&>) {
        record.*rd.pointer = source.*sd.pointer;
        copied.push_back(rd.name);
      }
    });
  });
  for (auto name : wanted) {
    if (std::find(copied.begin(), copied.end(), name) == copied.end()) {
      throw std::invalid_argument("cannot build the record: the source has no usable field " + std::string(name));
    }
  }
  return record;
}

template <class R, class S>
R build_from(const S& source, std::initializer_list<std::string_view> names = {}) {
  R record{};
  build_onto(record, source, names);
  return record;
}

}  // namespace ruvela::api
