#pragma once
// The JSON descriptions of the generator records (the configuration and the request bodies).
// Heavy: include only where records are read or written.

#include "json/record.hpp"
#include "server/generators/gen_config.hpp"

namespace kestu::json {

KESTU_JSON_RECORD(kestu::server::GenServer, "GenServer", required("id", &T::id), required("name", &T::name),
                  required("url", &T::url), field("header_name", &T::header_name),
                  field("header_value", &T::header_value, omit_when_empty), field("has_header", &T::has_header));
KESTU_JSON_RECORD(kestu::server::GenTool, "GenTool", required("server", &T::server), required("tool", &T::tool),
                  required("prompt_arg", &T::prompt_arg), field("extra", &T::extra));
KESTU_JSON_RECORD(kestu::server::GenConfig, "GenConfig", field("servers", &T::servers), field("image", &T::image),
                  field("model", &T::model));

template <>
struct Enum<kestu::server::GenKind> {
  static constexpr std::array names{std::pair{kestu::server::GenKind::image, std::string_view{"image"}},
                                    std::pair{kestu::server::GenKind::model, std::string_view{"model"}}};
};

}  // namespace kestu::json
