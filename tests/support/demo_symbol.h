// An address from a MIPS program's symbol table, read with the cross nm: what the
// program tests write or call at a known routine of the demo.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>

namespace psx::test {

// The symbol's address as 8 upper-case hex digits; empty where the table cannot be read
// or has no such name.
inline std::string symbolAddress(const std::string& nm, const std::string& elf, const std::string& name) {
  const std::string command = "'" + nm + "' '" + elf + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[512];
  std::string found;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.size() > name.size() + 3 && text.ends_with(" " + name)) {
      found = text.substr(0, text.find(' '));
      if (found.size() > 8) found = found.substr(found.size() - 8);
      for (char& c : found) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  ::pclose(pipe);
  return found;
}

}  // namespace psx::test
