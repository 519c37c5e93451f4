// Typed reads from the parsed tokenizer file with errors that say where the problem is (internal).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/tokenizer/tokenizer.h"

namespace harkwell::tok::detail {

using Json = nlohmann::json;

// Never returns, so callers can use a value right after their check. With where "model.type" the
// message ends in "model.type is missing".
[[noreturn]] inline void malformed(std::string_view where, std::string_view what) {
  throw TokenizerError("malformed tokenizer file: " + std::string(where) + " " + std::string(what));
}

// The member `key`, or nullptr when it is absent or null.
inline const Json* member(const Json& obj, const char* key) {
  // A value that isn't an object counts as lacking the key, so require() reports it as a missing
  // member.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// Builds the path shown in errors: "model" and "vocab" give "model.vocab".
inline std::string where_key(std::string_view where, const char* key) { return std::string(where) + "." + key; }

// The reference points into obj, which must outlive it. An explicit null fails like an absent key.
inline const Json& require(const Json& obj, const char* key, std::string_view where) {
  const Json* v = member(obj, key);
  if (!v) malformed(where_key(where, key), "is missing");
  return *v;
}

inline std::string get_string(const Json& obj, const char* key, std::string_view where) {
  const Json& v = require(obj, key, where);
  if (!v.is_string()) malformed(where_key(where, key), "must be a string");
  return v.get<std::string>();
}

// The fallback covers only an absent or null member; a value of the wrong type still throws.
inline std::string get_string_or(const Json& obj, const char* key, std::string_view where, std::string fallback) {
  const Json* v = member(obj, key);
  if (!v) return fallback;
  if (!v->is_string()) malformed(where_key(where, key), "must be a string");
  return v->get<std::string>();
}

inline bool get_bool_or(const Json& obj, const char* key, std::string_view where, bool fallback) {
  const Json* v = member(obj, key);
  if (!v) return fallback;
  if (!v->is_boolean()) malformed(where_key(where, key), "must be true or false");
  return v->get<bool>();
}

inline uint32_t as_id(const Json& v, std::string_view where) {
  // An unsigned value too big for int64_t turns negative in the conversion and is refused by the
  // same test. A number written as 3.0 is a float, so it is refused too.
  if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > UINT32_MAX)
    malformed(where, "must be a token id (a non-negative integer)");
  return static_cast<uint32_t>(v.get<int64_t>());
}

// Checks only the container: an empty array passes, and the elements are left for the caller to
// check.
inline const Json& require_array(const Json& obj, const char* key, std::string_view where) {
  const Json& v = require(obj, key, where);
  if (!v.is_array()) malformed(where_key(where, key), "must be an array");
  return v;
}

// The "type" tag of a component.
inline std::string type_of(const Json& obj, std::string_view where) {
  // Tested first so that a non-object is reported as such, not as a missing "type".
  if (!obj.is_object()) malformed(where, "must be an object");
  return get_string(obj, "type", where);
}

}  // namespace harkwell::tok::detail
