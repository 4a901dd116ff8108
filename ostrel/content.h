// SHA-256 and SHA-512 (FIPS 180-4) of byte spans and files; SHA-256 is the
// system's content identity.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::content {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha512Digest sha512(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
Sha512Digest sha512(std::string_view bytes);

// On success error is emptied; on failure it holds the reason and nothing is returned.
std::optional<Sha256Digest> sha256_file(const std::string& path, std::string& error);
std::optional<Sha512Digest> sha512_file(const std::string& path, std::string& error);

// Lower-case hexadecimal text (64 or 128 characters).
std::string sha256_hex(const Sha256Digest& digest);
std::string sha512_hex(const Sha512Digest& digest);

}  // namespace ostrel::content
