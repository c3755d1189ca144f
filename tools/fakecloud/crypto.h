#pragma once
// Small digest and random helpers of the emulator (OpenSSL underneath).

#include <string>
#include <string_view>

namespace ruvela::fakecloud {

// Lower-case hexadecimal MD5 digest of `data` (Drive's "md5Checksum").
std::string md5_hex(std::string_view data);

// Raw SHA-256 digest of `data`.
std::string sha256(std::string_view data);

// URL-safe base64 without "=" padding (the PKCE challenge form).
std::string base64url(std::string_view data);

// Standard base64 with "=" padding, and its inverse (throws std::invalid_argument).
std::string base64(std::string_view data);
std::string base64_decode(std::string_view text);

// AES in EAX mode without the authentication tag, as the sign-in hand-over
// sends it: CTR encryption whose initial counter is CMAC(key, [0]^16 || nonce).
// `key` is 16 or 32 bytes (AES-128 or AES-256). Encryption and decryption are
// the same operation.
std::string eax_crypt_without_tag(std::string_view key, std::string_view nonce, std::string_view data);

// `length` characters drawn from ASCII letters and digits with the system's
// cryptographic random source; used for ids, codes, tokens and session ids.
std::string random_token(std::size_t length);

}  // namespace ruvela::fakecloud
