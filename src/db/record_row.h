#pragma once
// Described records (utils/records.h) to and from table rows: a record's field
// names are column names, so a record reads straight from a row of a table or
// join that has those columns, and writes as column = value pairs.
//
//   struct Item { std::int64_t id; std::optional<std::string> name; };
//   BOOST_DESCRIBE_STRUCT(Item, (), (id, name))
//   Item item = db::read_record<Item>(row);     // DBError when a column is missing
//   db::Fields fields = db::record_fields(item);
//
// Field types are those Value reads and binds (value.h). Pure functions.

#include <string>

#include "db/table.h"
#include "db/value.h"
#include "utils/records.h"

namespace ruvela::db {

// Reads every field of T from the column of the same name.
template <class T>
T read_record(const Row& row) {
  T record{};
  utils::detail::for_each_field<T>([&](auto d) {
    using Field = std::remove_cvref_t<decltype(record.*d.pointer)>;
    record.*d.pointer = row.get<Field>(d.name);
  });
  return record;
}

// Every field of the record as column = value pairs, in field order.
template <class T>
Fields record_fields(const T& record) {
  Fields fields;
  utils::detail::for_each_field<T>([&](auto d) { fields.emplace_back(std::string(d.name), Value(record.*d.pointer)); });
  return fields;
}

}  // namespace ruvela::db
