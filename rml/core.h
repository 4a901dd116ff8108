// The document layer's common vocabulary: small value types, the variant that attributes
// and event parameters hold, the host interfaces (system, file, render) and the
// process-wide lifetime (Initialise, contexts, font faces).
//
// Error policy: nothing here throws to the caller. Failures are reported through the
// system interface's LogMessage and a false/null/0 result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace Rml {

using String = std::string;
using StringList = std::vector<String>;
using byte = unsigned char;
template <typename T>
using Span = std::span<T>;

struct Vector2i {
  int x = 0, y = 0;
  bool operator==(const Vector2i&) const = default;
};
struct Vector2f {
  float x = 0, y = 0;
  bool operator==(const Vector2f&) const = default;
  Vector2f operator+(Vector2f o) const { return {x + o.x, y + o.y}; }
  Vector2f operator-(Vector2f o) const { return {x - o.x, y - o.y}; }
};

// Straight-alpha colour as written in style sheets.
struct Colourb {
  byte red = 0, green = 0, blue = 0, alpha = 255;
  bool operator==(const Colourb&) const = default;
};
// Colour with red, green and blue already multiplied by alpha (what vertices carry).
struct ColourbPremultiplied {
  byte red = 0, green = 0, blue = 0, alpha = 0;
  bool operator==(const ColourbPremultiplied&) const = default;
};
ColourbPremultiplied premultiply(Colourb c, float opacity = 1.0f);

struct Rectanglei {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool operator==(const Rectanglei&) const = default;
};

// 20 bytes: position, premultiplied colour, texture coordinate.
struct Vertex {
  Vector2f position;
  ColourbPremultiplied colour;
  Vector2f tex_coord;
};
static_assert(sizeof(Vertex) == 20);

using CompiledGeometryHandle = std::uintptr_t;
using TextureHandle = std::uintptr_t;
using FileHandle = std::uintptr_t;

// Value of an attribute or an event parameter.
class Variant {
 public:
  enum Type : char { NONE = '-', BOOL = 'B', INT = 'i', FLOAT = 'f', STRING = 's' };
  Variant() = default;
  Variant(bool v) : value_(v) {}
  Variant(int v) : value_(v) {}
  Variant(float v) : value_(v) {}
  Variant(double v) : value_(float(v)) {}
  Variant(const char* v) : value_(String(v)) {}
  Variant(String v) : value_(std::move(v)) {}
  Type GetType() const;
  // Converts where a conversion is plain (number text to number, number to text).
  template <typename T>
  T Get(T fallback = T()) const;
  bool operator==(const Variant&) const = default;

 private:
  std::variant<std::monostate, bool, int, float, String> value_;
};
template <> bool Variant::Get<bool>(bool) const;
template <> int Variant::Get<int>(int) const;
template <> float Variant::Get<float>(float) const;
template <> String Variant::Get<String>(String) const;

using Dictionary = std::map<String, Variant>;

enum class ModalFlag { None, Modal, Keep };
enum class FocusFlag { None, Document, Keep, Auto };
enum class ScrollFlag { None, Auto };

enum class ScrollAlignment { Start, Center, End, Nearest };
enum class ScrollBehavior { Auto, Smooth, Instant };
struct ScrollIntoViewOptions {
  ScrollAlignment vertical = ScrollAlignment::Start;
  ScrollAlignment horizontal = ScrollAlignment::Nearest;
  ScrollBehavior behavior = ScrollBehavior::Instant;
};

namespace Log {
enum Type { LT_ALWAYS = 0, LT_ERROR, LT_ASSERT, LT_WARNING, LT_INFO, LT_DEBUG };
void Message(Type type, const String& text);
}  // namespace Log

// Time, cursors, clipboard and log lines for the layer; the defaults do nothing useful
// beyond printing errors to standard error and keeping the clipboard in memory.
class SystemInterface {
 public:
  virtual ~SystemInterface() = default;
  virtual double GetElapsedTime();
  virtual void SetMouseCursor(const String& cursor_name);
  virtual void SetClipboardText(const String& text);
  virtual void GetClipboardText(String& text);
  virtual bool LogMessage(Log::Type type, const String& message);

 private:
  String clipboard_;
};

// Where documents, style sheets and images are read from; the default reads files.
class FileInterface {
 public:
  virtual ~FileInterface() = default;
  virtual FileHandle Open(const String& path);
  virtual void Close(FileHandle file);
  virtual size_t Read(void* buffer, size_t size, FileHandle file);
  virtual bool Seek(FileHandle file, long offset, int origin);
  virtual size_t Tell(FileHandle file);
  virtual size_t Length(FileHandle file);
  virtual bool LoadFile(const String& path, String& out_data);
};

// What the host draws with. Geometry is compiled once and drawn many times; textures
// carry premultiplied RGBA. The layer keeps everything it compiles until the document
// changes or the context goes.
class RenderInterface {
 public:
  virtual ~RenderInterface() = default;
  virtual CompiledGeometryHandle CompileGeometry(Span<const Vertex> vertices, Span<const int> indices) = 0;
  virtual void RenderGeometry(CompiledGeometryHandle geometry, Vector2f translation, TextureHandle texture) = 0;
  virtual void ReleaseGeometry(CompiledGeometryHandle geometry) = 0;
  virtual TextureHandle LoadTexture(Vector2i& texture_dimensions, const String& source) = 0;
  virtual TextureHandle GenerateTexture(Span<const byte> source, Vector2i source_dimensions) = 0;
  virtual void ReleaseTexture(TextureHandle texture) = 0;
  virtual void EnableScissorRegion(bool enable) = 0;
  virtual void SetScissorRegion(Rectanglei region) = 0;
};

enum class Style { Normal, Italic };
enum class FontWeight : std::uint16_t { Auto = 0, Normal = 400, Bold = 700 };

class Context;

// Library lifetime. Interfaces stay owned by the caller and must outlive Shutdown.
void SetSystemInterface(SystemInterface* system_interface);
void SetFileInterface(FileInterface* file_interface);
void SetRenderInterface(RenderInterface* render_interface);
SystemInterface* GetSystemInterface();
FileInterface* GetFileInterface();
RenderInterface* GetRenderInterface();
bool Initialise();
void Shutdown();

// Font faces: the family and style come from the face itself; a fallback face serves
// every codepoint that the chosen face lacks.
bool LoadFontFace(const String& file_path, bool fallback_face = false, FontWeight weight = FontWeight::Auto,
                  int face_index = 0);
bool LoadFontFace(Span<const byte> data, const String& family, Style style, FontWeight weight = FontWeight::Auto,
                  bool fallback_face = false);

Context* CreateContext(const String& name, Vector2i dimensions);
Context* GetContext(const String& name);
bool RemoveContext(const String& name);
int GetNumContexts();

namespace StringUtilities {
// "<", ">", "&" and the double quote as entities; everything else unchanged.
String EncodeRml(const String& text);
// Named entities (lt, gt, amp, quot, apos, nbsp) and numeric ones back to UTF-8.
String DecodeRml(const String& text);
}  // namespace StringUtilities

}  // namespace Rml
