#pragma once
// A row type described once: its columns in SELECT order, each with the member it fills.
// The column list of the statements and the reader both come from the description, so a
// reordered or added column can't be read into the wrong field.
//
//   template <> struct RowColumns<SnapshotRow> {
//     static constexpr auto columns = std::make_tuple(column("id", &SnapshotRow::id),
//                                                     column("world_id", &SnapshotRow::world_id), ...);
//   };
//   query_list(db, with_column_list<SnapshotRow>("SELECT {} FROM snapshots"), read_row<SnapshotRow>);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "server/db/sqlite.hpp"

namespace kestu::server {

template <class T>
struct RowColumns;  // columns: a tuple of column(name, &T::member), in SELECT order

template <class Owner, class Member>
struct Column {
  std::string_view name;
  Member Owner::*member;
};

template <class Owner, class Member>
constexpr Column<Owner, Member> column(std::string_view name, Member Owner::*member) {
  return {name, member};
}

// "id, world_id, name": the described columns, for SELECT and INSERT lists.
template <class T>
const std::string& column_list() {
  static const std::string list = std::apply(
      [](const auto&... columns) {
        std::string joined;
        ((joined += joined.empty() ? "" : ", ", joined += columns.name), ...);
        return joined;
      },
      RowColumns<T>::columns);
  return list;
}

// A statement's text with its one `{}` replaced by column_list<T>(): "SELECT {} FROM packs".
template <class T>
std::string with_column_list(std::string_view pattern) {
  return fmt::format(fmt::runtime(pattern), column_list<T>());
}

// "INSERT INTO packs (id, label, …) VALUES (?1, ?2, …)": every described column, numbered in
// column order as execute_with_row binds them; `rest` follows ("ON CONFLICT …").
template <class T>
std::string insert_sql(std::string_view insert_into, std::string_view rest = {}) {
  std::string parameters;
  for (std::size_t i = 1; i <= std::tuple_size_v<decltype(RowColumns<T>::columns)>; ++i)
    parameters += fmt::format("{}?{}", i == 1 ? "" : ", ", i);
  return fmt::format("{} ({}) VALUES ({}){}", insert_into, column_list<T>(), parameters, rest);
}

// Runs `sql` with the record's described members bound in column order: an INSERT whose
// column list is column_list<T>().
template <class T>
DbResult<std::int64_t> execute_with_row(Database& db, std::string_view sql, const T& record) {
  return std::apply([&](const auto&... columns) { return execute(db, sql, record.*(columns.member)...); },
                    RowColumns<T>::columns);
}

// One column into a member, by the member's type (the strict readers of sqlite.hpp).
template <class V>
DbResult<void> assign_column(DbResult<V> read, V& out) {
  if (!read) return std::unexpected(std::move(read).error());
  out = std::move(*read);
  return {};
}
inline DbResult<void> read_column(Row row, int index, std::string& out) { return assign_column(text_column(row, index), out); }
inline DbResult<void> read_column(Row row, int index, std::optional<std::string>& out) {
  return assign_column(optional_text_column(row, index), out);
}
inline DbResult<void> read_column(Row row, int index, std::int64_t& out) { return assign_column(integer_column(row, index), out); }
inline DbResult<void> read_column(Row row, int index, std::optional<std::int64_t>& out) {
  return assign_column(optional_integer_column(row, index), out);
}
inline DbResult<void> read_column(Row row, int index, bool& out) { return assign_column(bool_column(row, index), out); }
inline DbResult<void> read_column(Row row, int index, double& out) { return assign_column(real_column(row, index), out); }
inline DbResult<void> read_column(Row row, int index, std::optional<double>& out) {
  return assign_column(optional_real_column(row, index), out);
}

// The current row's first column as a V, by the same per-type readers as read_row: for the
// statements that select one value ("SELECT role FROM members ...").
template <class V>
DbResult<V> read_first_column(Row row) {
  V value{};
  auto status = read_column(row, 0, value);
  if (!status) return std::unexpected(std::move(status).error());
  return value;
}

// The current row as a T, column i into the i-th described member; the first column that
// does not hold what its member needs fails the read.
template <class T>
DbResult<T> read_row(Row row) {
  T record{};
  DbResult<void> status;
  int index = 0;
  auto read_one = [&](const auto& column) {
    if (status) status = read_column(row, index, record.*(column.member));
    ++index;
  };
  std::apply([&](const auto&... columns) { (read_one(columns), ...); }, RowColumns<T>::columns);
  if (!status) return std::unexpected(std::move(status).error());
  return record;
}

}  // namespace kestu::server
