/*
 * Builds the codec error for a field value of the wrong type, and unwraps built-in table
 * definitions, ending the process when one is invalid.
 */
#include "ruvel/entity.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace ruvel {

RuvelError field_type_error(std::string_view expected, const Value& v) {
  return RuvelError::Codec{fmt::format("FieldValue: expected {}, got {}", expected, v.type_name())};
}

TableDef table_def_or_die(std::expected<TableDef, RuvelError> def) {
  if (!def) {
    std::fprintf(stderr, "invalid built-in table definition: %s\n",
                 def.error().to_string().c_str());
    std::abort();
  }
  return std::move(*def);
}

}  // namespace ruvel
