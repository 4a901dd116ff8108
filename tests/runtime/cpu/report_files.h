// Report files for the diagnostic tests: a private directory per test, whole-file
// reads, and expected files whose @name@ and @name+0xN@ placeholders are filled in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace psx::cpu::test {

std::filesystem::path freshTestDirectory();
std::string readText(const std::filesystem::path& path);
// The expected file with every @key@ or @key+0xN@ replaced by "0x%08X" of values[key] (+ N).
std::string expectedReport(const std::string& name, const std::map<std::string, std::uint32_t>& values);

}  // namespace psx::cpu::test
