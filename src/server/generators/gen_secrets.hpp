#pragma once
// Generator header values at rest: AES-256-GCM under a key kept in the data folder (outside the
// server database), each value with a fresh nonce, stored as "enc:v1:" and the base64 of nonce,
// ciphertext and tag. A value without the prefix is plain text from before.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/api_error.hpp"

namespace kestu::server {

struct GenConfig;

inline constexpr std::string_view encrypted_value_prefix = "enc:v1:";
inline constexpr std::string_view generator_key_file = "generator-secrets.key";

using SecretKey = std::array<std::uint8_t, 32>;

// The key file's key; none when there is no usable key file.
std::optional<SecretKey> load_generator_key(const std::filesystem::path& data);
// The key, made first when there is none: the file is created with mode 0600 under a temporary
// name before the key is written, then moved into place. A key file that can't be read or
// written, or no random bytes, is a storage failure answered 500.
ApiResult<SecretKey> load_or_make_generator_key(const std::filesystem::path& data);

// OpenSSL failing is a storage failure answered 500; the value is never in its text.
ApiResult<std::string> encrypt_secret(const SecretKey& key, std::string_view plain);
// The plain value, or none when the text is not one of ours or does not decrypt.
std::optional<std::string> decrypt_secret(const SecretKey& key, std::string_view stored);

// Every non-empty header value encrypted (the key made when needed).
ApiResult<void> protect_header_values(GenConfig& config, const std::filesystem::path& data);
// Every encrypted header value made plain; one that won't decrypt counts as absent, with a
// warning that names the server and never the value.
void reveal_header_values(GenConfig& config, const std::filesystem::path& data);

}  // namespace kestu::server
