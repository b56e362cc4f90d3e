// Game-system type schemas: a JSON array [schema, document...] compiles the schema and checks
// each document against it; any other value is compiled as a schema and checked against
// itself. Every schema gives a validator or an error text, and every check ends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/json.hpp"
#include "server/systems/json_schema.hpp"

using namespace kestu;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  const bool listed = value->is_array() && !value->empty();
  const json::Value& schema = listed ? (*value)[0] : *value;
  auto compiled = server::compile_json_schema(schema);
  if (!compiled) return 0;
  if (!listed) {
    (void)server::first_schema_error(**compiled, schema);
    return 0;
  }
  for (std::size_t n = 1; n < value->size(); ++n) (void)server::first_schema_error(**compiled, (*value)[n]);
  return 0;
}
