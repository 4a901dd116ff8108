// LoadExec (A0:0x51): replaces the running program with another PS-X EXE read
// from the disc, and the reader that fetches it by its ISO 9660 path.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/psx/hle/hle.h"

class Core;

namespace psx::cd {
class Disc;
}

namespace psx::hle {

inline constexpr std::uint32_t kLoadExecRefused = 0xFFFFFFFF;
inline constexpr std::size_t kLoadExecNameMax = 255;

// The disc path of a guest file name: the device prefix up to the first ':'
// dropped and every '/' turned into '\'.
std::string discPath(std::string_view name);

// The reader that reads a file of this disc by its ISO 9660 path.
FileReader discFileReader(psx::cd::Disc& disc);


// a0 file name, a1 stack base, a2 stack offset; always served. A refusal logs and
// leaves 0xFFFFFFFF in v0; a load ends the slice so that the new program runs.
void dispatchLoadExec(Core& core, const FileReader& reader, const ExecutableLoader& loader);

}  // namespace psx::hle
