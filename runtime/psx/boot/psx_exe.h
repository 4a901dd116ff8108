// PS-X EXE images: the console's executable format (a 0x800-byte header, then the
// text copied to guest RAM). Parsing checks every header value against user RAM
// before anything is allocated or written; loading copies the text, clears the BSS
// the header names and registers the text as a code image.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/cpu/image_catalog.h"

class Core;

namespace psx::cpu {

inline constexpr std::uint32_t kPsxExeHeaderBytes = 0x800;
inline constexpr std::uint32_t kMainRamBytes = 0x200000;
// User RAM: below it lie the BIOS's kernel tables and vectors.
inline constexpr std::uint32_t kUserRamStart = 0x10000;
// The stack a top-level program gets when its header names none.
inline constexpr std::uint32_t kDefaultStackTop = 0x801FFFF0;
// ra of a top-level program: returning from main lands here.
inline constexpr std::uint32_t kTopLevelReturn = 0xDEAD0000;

struct PsxExeImage {
  std::uint32_t entry = 0;
  std::uint32_t gp = 0;
  std::uint32_t textAddress = 0;
  std::uint32_t textSize = 0;
  std::uint32_t stackBase = 0;
  std::uint32_t stackOffset = 0;
  std::uint32_t initialSp = 0;  // stackBase + stackOffset, or 0 without a stack base
  std::uint32_t textStart = 0;  // offsets into main RAM
  std::uint32_t textEnd = 0;
  std::uint32_t bssStart = 0;   // offsets into main RAM; equal when there is no BSS
  std::uint32_t bssEnd = 0;
};

// The parsed header, or the English message naming the rule it broke.
using PsxExeParse = std::variant<PsxExeImage, std::string>;

struct PsxExeLoad {
  ImageIdentity identity;
  bool loaded = false;
  PsxExeImage image;
  std::string message;  // empty on success
};

// The main-RAM offset of a KUSEG, KSEG0 or KSEG1 address whose physical address is
// below 2 MiB (or, with endInclusive, exactly 2 MiB); none otherwise.
bool mainRamOffset(std::uint32_t address, bool endInclusive, std::uint32_t& offset);

PsxExeParse parsePsxExeImage(std::span<const std::uint8_t> bytes);

// Nothing is written to guest RAM unless every check passed.
PsxExeLoad loadPsxExeImage(Core& core, std::span<const std::uint8_t> bytes, std::string_view imageName);

// The boot executable and programs the BIOS starts: as loadPsxExeImage, then sp and
// fp default to 0x801FFFF0 and ra is the top-level return.
PsxExeLoad loadTopLevelPsxExe(Core& core, std::span<const std::uint8_t> bytes, std::string_view imageName);

}  // namespace psx::cpu
