/*
 * Holds the library's process-wide state and the default host interfaces. A function-local Library
 * keeps the installed interfaces, the initialised flag and the owned contexts. The Get*Interface
 * functions fall back to built-in system and file objects, but the render interface has no default
 * and Initialise refuses to run without one. Contexts can only be created after Initialise and are
 * destroyed by RemoveContext or Shutdown, which also forgets the installed interfaces. Variant
 * conversions, colour premultiplication and RML entity encoding and decoding are defined here as
 * well.
 */
#include "rml/core.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "rml/context.h"
#include "rml/font.h"

namespace Rml {
namespace {

// The library's process-wide state, as its callers expect of it: the installed
// interfaces, the contexts by name, and whether Initialise ran.
struct Library {
  SystemInterface* system = nullptr;
  FileInterface* file = nullptr;
  RenderInterface* render = nullptr;
  bool initialised = false;
  // unique_ptr keeps each Context at a fixed address while the vector grows, so pointers from
  // CreateContext stay valid until their entry is removed.
  std::vector<std::unique_ptr<Context>> contexts;
};
// The function-local static is built on first use, whichever file calls first.
Library& library() {
  static Library l;
  return l;
}
SystemInterface& defaultSystem() {
  static SystemInterface s;
  return s;
}
FileInterface& defaultFile() {
  static FileInterface f;
  return f;
}

}  // namespace

// Scales alpha by the clamped opacity, then multiplies each channel by a/255 with rounding: red
// 255, alpha 128 and opacity 0.5 give a = 64, red 64 and alpha 64.
ColourbPremultiplied premultiply(Colourb c, float opacity) {
  const float a = float(c.alpha) * std::clamp(opacity, 0.0f, 1.0f);
  auto m = [&](byte v) { return byte(float(v) * a / 255.0f + 0.5f); };
  return {m(c.red), m(c.green), m(c.blue), byte(a + 0.5f)};
}

// The indices follow the alternatives' order in value_: 0 monostate, 1 bool, 2 int, 3 float, 4
// String.
Variant::Type Variant::GetType() const {
  switch (value_.index()) {
    case 1: return BOOL;
    case 2: return INT;
    case 3: return FLOAT;
    case 4: return STRING;
    default: return NONE;
  }
}

// Booleans become "1" or "0"; floats use %g, so 0.5 gives "0.5" and 1e7 gives "1e+07". An empty
// variant returns the fallback.
template <>
String Variant::Get<String>(String fallback) const {
  switch (value_.index()) {
    case 1: return std::get<bool>(value_) ? "1" : "0";
    case 2: return std::to_string(std::get<int>(value_));
    case 3: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%g", double(std::get<float>(value_)));
      return buf;
    }
    case 4: return std::get<String>(value_);
    default: return fallback;
  }
}
// Text is read with strtof, and the fallback is used only when nothing was consumed, so "12px"
// gives 12.
template <>
float Variant::Get<float>(float fallback) const {
  switch (value_.index()) {
    case 1: return std::get<bool>(value_) ? 1.0f : 0.0f;
    case 2: return float(std::get<int>(value_));
    case 3: return std::get<float>(value_);
    case 4: {
      const String& s = std::get<String>(value_);
      char* e = nullptr;
      const float f = std::strtof(s.c_str(), &e);
      return e != s.c_str() ? f : fallback;
    }
    default: return fallback;
  }
}
// Text is read as base 10 with strtol ("3.7" gives 3, "px" the fallback); bool and float go
// through Get<float> and are truncated toward zero, so 2.9f gives 2.
template <>
int Variant::Get<int>(int fallback) const {
  if (value_.index() == 2) return std::get<int>(value_);
  if (value_.index() == 4) {
    const String& s = std::get<String>(value_);
    char* e = nullptr;
    const long v = std::strtol(s.c_str(), &e, 10);
    return e != s.c_str() ? int(v) : fallback;
  }
  if (value_.index() == 0) return fallback;
  return int(Get<float>(float(fallback)));
}
// Only empty, "0" and "false" strings are false, so "no" is true; numbers are true when non-zero.
template <>
bool Variant::Get<bool>(bool fallback) const {
  if (value_.index() == 1) return std::get<bool>(value_);
  if (value_.index() == 0) return fallback;
  if (value_.index() == 4) {
    const String& s = std::get<String>(value_);
    return !(s.empty() || s == "0" || s == "false");
  }
  return Get<float>(0) != 0;
}

// GetSystemInterface never returns null, so messages reach the default interface when none is
// installed.
void Log::Message(Type type, const String& text) {
  SystemInterface* s = GetSystemInterface();
  s->LogMessage(type, text);
}

// The static start is set on the first call, so time counts from then and the first call returns
// about 0.
double SystemInterface::GetElapsedTime() {
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
void SystemInterface::SetMouseCursor(const String&) {}
void SystemInterface::SetClipboardText(const String& text) { clipboard_ = text; }
void SystemInterface::GetClipboardText(String& text) { text = clipboard_; }
// Only errors and asserts are printed; every other level is dropped, and true is returned in all
// cases.
bool SystemInterface::LogMessage(Log::Type type, const String& message) {
  if (type == Log::LT_ERROR || type == Log::LT_ASSERT) std::fprintf(stderr, "rml: %s\n", message.c_str());
  return true;
}

// The FILE* travels in the integer handle; a failed fopen gives 0, which Close, Read, Seek and
// Tell check.
FileHandle FileInterface::Open(const String& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  return reinterpret_cast<FileHandle>(f);
}
void FileInterface::Close(FileHandle file) {
  if (file) std::fclose(reinterpret_cast<FILE*>(file));
}
size_t FileInterface::Read(void* buffer, size_t size, FileHandle file) {
  return file ? std::fread(buffer, 1, size, reinterpret_cast<FILE*>(file)) : 0;
}
bool FileInterface::Seek(FileHandle file, long offset, int origin) {
  return file && std::fseek(reinterpret_cast<FILE*>(file), offset, origin) == 0;
}
size_t FileInterface::Tell(FileHandle file) {
  if (!file) return 0;
  const long p = std::ftell(reinterpret_cast<FILE*>(file));
  return p < 0 ? 0 : size_t(p);
}
// Seeks to the end to read the size, then back to the old position, so a read in progress keeps
// its place.
size_t FileInterface::Length(FileHandle file) {
  const size_t here = Tell(file);
  Seek(file, 0, SEEK_END);
  const size_t length = Tell(file);
  Seek(file, long(here), SEEK_SET);
  return length;
}
// Reads the whole file in one Read; false when it cannot be opened or fewer bytes arrive than
// Length reported, in which case out holds what was read.
bool FileInterface::LoadFile(const String& path, String& out) {
  const FileHandle f = Open(path);
  if (!f) return false;
  const size_t n = Length(f);
  out.resize(n);
  const size_t got = n ? Read(out.data(), n, f) : 0;
  Close(f);
  out.resize(got);
  return got == n;
}

void SetSystemInterface(SystemInterface* s) { library().system = s; }
void SetFileInterface(FileInterface* f) { library().file = f; }
// Font textures are released only when the pointer changes; setting the same interface again keeps
// them.
void SetRenderInterface(RenderInterface* r) {
  if (library().render != r) font::releaseTextures();
  library().render = r;
}
// Never null: the default instance stands in until an interface is installed.
SystemInterface* GetSystemInterface() { return library().system ? library().system : &defaultSystem(); }
FileInterface* GetFileInterface() { return library().file ? library().file : &defaultFile(); }
RenderInterface* GetRenderInterface() { return library().render; }

// After success, further calls return true at once; without a render interface, or when
// font::initialise fails, it logs and stays uninitialised, so it can be called again.
bool Initialise() {
  Library& l = library();
  if (l.initialised) return true;
  if (!l.render) {
    Log::Message(Log::LT_ERROR, "Initialise needs a render interface");
    return false;
  }
  if (!font::initialise()) {
    Log::Message(Log::LT_ERROR, "FreeType could not be started");
    return false;
  }
  l.initialised = true;
  return true;
}

// Contexts are destroyed before font::shutdown runs; the interface pointers are then reset, so the
// getters return the defaults or, for rendering, null.
void Shutdown() {
  Library& l = library();
  l.contexts.clear();
  font::shutdown();
  l.initialised = false;
  l.system = nullptr;
  l.file = nullptr;
  l.render = nullptr;
}

bool LoadFontFace(const String& path, bool fallback, FontWeight weight, int face_index) {
  return font::addFace(path, fallback, weight, face_index);
}
bool LoadFontFace(Span<const byte> data, const String& family, Style style, FontWeight weight, bool fallback) {
  return font::addFace(data, family, style, weight, fallback);
}

// A duplicate name logs and returns null, leaving the existing context in place.
Context* CreateContext(const String& name, Vector2i dimensions) {
  Library& l = library();
  if (!l.initialised) {
    Log::Message(Log::LT_ERROR, "CreateContext before Initialise");
    return nullptr;
  }
  if (GetContext(name)) {
    Log::Message(Log::LT_ERROR, "a context named '" + name + "' exists already");
    return nullptr;
  }
  l.contexts.push_back(std::make_unique<Context>(name, dimensions));
  return l.contexts.back().get();
}

Context* GetContext(const String& name) {
  for (auto& c : library().contexts)
    if (c->GetName() == name) return c.get();
  return nullptr;
}

// Destroys the owned context; false when no context has that name.
bool RemoveContext(const String& name) {
  auto& list = library().contexts;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c->GetName() == name; });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

int GetNumContexts() { return int(library().contexts.size()); }

namespace StringUtilities {

// Works byte by byte, so UTF-8 sequences pass through untouched.
String EncodeRml(const String& text) {
  String out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A '&' with no ';' within ten characters, or with an unknown name, is kept as it stands and
// decoding resumes at the next byte: "a&b;c" stays "a&b;c".
String DecodeRml(const String& text) {
  String out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const std::size_t semi = text.find(';', i);
    if (semi == String::npos || semi - i > 10) {
      out += '&';
      continue;
    }
    const String name = text.substr(i + 1, semi - i - 1);
    char32_t cp = 0;
    if (name == "lt") cp = '<';
    else if (name == "gt") cp = '>';
    else if (name == "amp") cp = '&';
    else if (name == "quot") cp = '"';
    else if (name == "apos") cp = '\'';
    else if (name == "nbsp") cp = 0xA0;
    else if (name.size() > 1 && name[0] == '#') {
      // Accepts decimal (&#65;) or hex (&#x41;); the digits must all be consumed and give
      // 1..0x10FFFF, so "&#;" and "&#0;" stay as written.
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const String digits = name.substr(hex ? 2 : 1);
      char* e = nullptr;
      const unsigned long v = std::strtoul(digits.c_str(), &e, hex ? 16 : 10);
      if (!digits.empty() && *e == 0 && v > 0 && v <= 0x10FFFF) cp = char32_t(v);
    }
    if (!cp) {
      out += '&';
      continue;
    }
    // i jumps to the ';' and the loop's ++i moves past it.
    font::appendUtf8(out, cp);
    i = semi;
  }
  return out;
}

}  // namespace StringUtilities

}  // namespace Rml
