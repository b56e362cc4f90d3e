/*
 * Encrypts generator header values before they are stored and decrypts them when the configuration
 * is read. `protect_header_values` makes the key file if needed, while `reveal_header_values` just
 * reads it and turns what it can't decrypt into an absent value. Both walk the servers, change the
 * configuration in place and fetch the key when the first value needs it. The sealed bytes are
 * laid out as nonce, ciphertext, tag, and encryption and decryption must agree on that order.
 */
#include "server/generators/gen_secrets.hpp"

#include <unistd.h>

#include <fstream>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "platform/private_file.hpp"
#include "platform/try.hpp"
#include "server/core/named_logger.hpp"
#include "server/generators/gen_config.hpp"
#include "shared/base64.hpp"

namespace kestu::server {

namespace {

constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The key file and OpenSSL failing are storage failures, answered 500 with `text`. Neither the
// key nor a header value ever goes into the text or the cause.
std::unexpected<ApiError> secrets_failure(std::string_view text, std::string_view step) {
  return std::unexpected(storage_failure(500, text, fmt::format("{}: {}", step, text)));
}

}  // namespace

std::optional<SecretKey> load_generator_key(const std::filesystem::path& data) {
  std::ifstream file(data / generator_key_file, std::ios::binary);
  if (!file) return std::nullopt;
  SecretKey key;
  file.read(reinterpret_cast<char*>(key.data()), key.size());
  // The file must hold exactly 32 bytes: a short read or one byte more, such as a newline added by
  // an editor, makes it unusable.
  if (file.gcount() != static_cast<std::streamsize>(key.size()) || file.peek() != std::char_traits<char>::eof())
    return std::nullopt;
  return key;
}

ApiResult<SecretKey> load_or_make_generator_key(const std::filesystem::path& data) {
  std::filesystem::path path = data / generator_key_file;
  std::error_code exists_error;
  // An existing file that can't be used is reported and not replaced, because a new key would make
  // the values encrypted under the old one unreadable.
  if (std::filesystem::exists(path, exists_error)) {
    if (auto key = load_generator_key(data)) return *key;
    return secrets_failure(fmt::format("the key file {} can't be read", path.string()), "reading the generator key");
  }
  SecretKey key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    return secrets_failure("no random bytes for a key", "making the generator key");
  // The temporary file lies beside the key file, so the move stays within one folder, and the
  // process id keeps two running processes from sharing a name.
  std::filesystem::path temporary = path;
  temporary += fmt::format(".{}.tmp", ::getpid());
  auto written = platform::write_private_file(
      path, temporary, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  if (!written)
    return std::unexpected(storage_failure(500, fmt::format("can't write the key file: {}", written.error().error.message()),
                                           fmt::format("writing {}: {}", path.string(), io_error(written.error().error).message)));
  return key;
}

ApiResult<std::string> encrypt_secret(const SecretKey& key, std::string_view plain) {
  // GCM ciphertext is as long as the plain text. A value of 14 bytes gives 12 + 14 + 16 = 42
  // bytes, which is 56 characters of base64 after the prefix.
  std::vector<std::uint8_t> sealed(nonce_size + plain.size() + tag_size);
  // GCM loses its protection when a nonce repeats under the same key, so each call draws a new
  // one, even for an unchanged value.
  if (RAND_bytes(sealed.data(), nonce_size) != 1) return secrets_failure("no random bytes for a nonce", "encrypting a header value");
  CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  int final_length = 0;
  // The order is fixed: the tag exists only after the final step. The chain stops at the first
  // failure, and a context that couldn't be allocated counts as one.
  bool ok = context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) == 1 &&
            EVP_EncryptUpdate(context.get(), sealed.data() + nonce_size, &length,
                              reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(context.get(), sealed.data() + nonce_size + length, &final_length) == 1 &&
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, tag_size,
                                sealed.data() + nonce_size + plain.size()) == 1;
  if (!ok) return secrets_failure("the header value couldn't be encrypted", "encrypting a header value");
  return std::string(encrypted_value_prefix) + shared::encode_base64(sealed);
}

std::optional<std::string> decrypt_secret(const SecretKey& key, std::string_view stored) {
  if (!stored.starts_with(encrypted_value_prefix)) return std::nullopt;
  // Decoded bytes are fewer than their base64 characters, so the length of the stored text is a
  // limit that a valid value can't exceed.
  auto sealed = shared::decode_base64_limited(stored.substr(encrypted_value_prefix.size()), stored.size());
  // Fewer than 28 bytes can't hold nonce and tag, and the unsigned subtraction below would wrap
  // around. Exactly 28 is an empty plain text.
  if (!sealed || sealed->size() < nonce_size + tag_size) return std::nullopt;
  std::size_t cipher_size = sealed->size() - nonce_size - tag_size;
  std::string plain(cipher_size, '\0');
  CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  int final_length = 0;
  // The tag must be set before the final step, which checks it. Until then `plain` holds
  // unverified bytes, so it is returned only when the whole chain succeeded.
  bool ok = context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed->data()) == 1 &&
            EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &length,
                              sealed->data() + nonce_size, static_cast<int>(cipher_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, tag_size,
                                sealed->data() + nonce_size + cipher_size) == 1 &&
            EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + length, &final_length) == 1;
  if (!ok) return std::nullopt;
  return plain;
}

// The values must be plain on entry: the prefix isn't checked, so a second pass would encrypt them
// again. An error returns at once, with earlier servers already encrypted in `config`. Without a
// value to protect, no key file is made.
ApiResult<void> protect_header_values(GenConfig& config, const std::filesystem::path& data) {
  std::optional<SecretKey> key;
  for (GenServer& server : config.servers) {
    if (!server.header_value || server.header_value->empty()) continue;
    if (!key) key = TRY(load_or_make_generator_key(data));
    server.header_value = TRY(encrypt_secret(*key, *server.header_value));
  }
  return {};
}

void reveal_header_values(GenConfig& config, const std::filesystem::path& data) {
  // The outer optional tells whether the file was tried, the inner one whether it gave a key. A
  // missing key is thus looked up once, not again for each server.
  std::optional<std::optional<SecretKey>> key;
  for (GenServer& server : config.servers) {
    if (!server.header_value || !server.header_value->starts_with(encrypted_value_prefix)) continue;
    if (!key) key = load_generator_key(data);
    std::optional<std::string> plain = *key ? decrypt_secret(**key, *server.header_value) : std::nullopt;
    if (!plain)
      named_logger("kestu_server::generators", "kestu_server")
          ->warn("the header value of generator {} can't be decrypted: it counts as absent", server.name);
    // Assigning none clears the value, so the ciphertext is never sent as if it were the header.
    server.header_value = std::move(plain);
  }
}

}  // namespace kestu::server
