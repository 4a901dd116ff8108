/*
 * Helpers for tests that compare report files. freshTestDirectory gives each test an empty
 * directory of its own under the temp path. readText reads a whole file as text. expectedReport
 * loads an expected file and replaces its placeholders with hexadecimal values.
 */
#include "tests/runtime/cpu/report_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace psx::cpu::test {

std::filesystem::path freshTestDirectory() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The suite name, test name and process id together keep each test's directory separate,
  // including across concurrent processes.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    fmt::format("tvl_{}_{}_{}", info->test_suite_name(), info->name(), ::getpid());
  // Removing first means leftovers from an earlier run with the same name do not survive.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file yields a marker text naming the path instead of throwing, so a comparison fails
  // and shows which file was absent.
  if (!in) return "(missing " + path.string() + ")";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string expectedReport(const std::string& name, const std::map<std::string, std::uint32_t>& values) {
  const std::string text = readText(std::filesystem::path(EXPECTED_DIR) / name);
  // Group 1 is the key and group 3 the optional hex offset. For example, with base = 0x80010000,
  // "@base+0x10@" becomes "0x80010010".
  static const std::regex placeholder(R"(@([A-Za-z_0-9]+)(\+0x([0-9A-Fa-f]+))?@)");
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it) {
    const std::smatch& m = *it;
    out.append(last, m[0].first);
    const auto value = values.find(m[1].str());
    if (value == values.end()) throw std::runtime_error("no value for placeholder " + m[0].str());
    // The offset is added in 32 bits, so the sum wraps on overflow.
    const std::uint32_t offset = m[3].matched ? static_cast<std::uint32_t>(std::stoul(m[3].str(), nullptr, 16)) : 0;
    out += fmt::format("0x{:08X}", value->second + offset);
    last = m[0].second;
  }
  out.append(last, text.cend());
  return out;
}

}  // namespace psx::cpu::test
