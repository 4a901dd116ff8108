/*
 * Builds text reports of GPU work. The scene dump walks an ordering table from a head and, at each
 * node, classifies first the host packets placed before it, then the node's own GP0 words. It
 * tallies command kinds and prints fills, copies and semi-transparent flat polygons. logScene
 * captures such a dump in memory and logs it line by line.
 */
#include "runtime/psx/debug/scene_dump.h"

#include <array>
#include <cstdlib>
#include <span>
#include <string_view>

#include "ostrel/log.h"
#include "runtime/psx/core/core.h"
#include "runtime/psx/core/host_packets.h"
#include "runtime/psx/core/machine_owner.h"
#include "runtime/psx/core/ordering_table.h"
#include "runtime/psx/gpu/gpu_device.h"

namespace psx::debug {
namespace {

struct SceneCounts {
  int poly = 0, rect = 0, line = 0, fill = 0, vramcopy = 0, upload = 0, env = 0, hostPackets = 0;
};

// With no machine owner this is 0, so report headers read f0.
std::int32_t framesBuilt(Core& core) { return core.owner() != nullptr ? core.owner()->picturesBuilt() : 0; }

// Coordinates as packed in GP0 argument words: x is in the low 10 bits and y in bits 16 to 24, so
// 0x00F00140 gives (320,240).
int xOf(std::uint32_t word) { return static_cast<int>(word & 0x3FF); }
int yOf(std::uint32_t word) { return static_cast<int>((word >> 16) & 0x1FF); }

// Classifies one run of GP0 words; a line command ends the run.
void classify(std::span<const std::uint32_t> words, SceneCounts& counts, std::FILE* out) {
  std::size_t i = 0;
  // Words past the end read as 0, so a command cut short at the end of the run prints zeros
  // instead of reading past the span.
  const auto arg = [&](std::size_t k) { return i + k < words.size() ? words[i + k] : 0u; };
  while (i < words.size()) {
    const std::uint32_t w = words[i];
    const std::uint32_t op = w >> 24;
    std::size_t taken = 1;
    if (op == 0x02) {
      ++counts.fill;
      std::fprintf(out, "  FILL rgb=(%d,%d,%d) at(%d,%d) %dx%d\n", static_cast<int>(w & 0xFF),
                   static_cast<int>((w >> 8) & 0xFF), static_cast<int>((w >> 16) & 0xFF), xOf(arg(1)), yOf(arg(1)),
                   xOf(arg(2)), yOf(arg(2)));
      taken = 3;
    } else if (op >= 0x80 && op <= 0x9F) {
      ++counts.vramcopy;
      std::fprintf(out, "  COPY src(%d,%d)->dst(%d,%d) %dx%d [reflection/fade]\n", xOf(arg(1)), yOf(arg(1)),
                   xOf(arg(2)), yOf(arg(2)), xOf(arg(3)), yOf(arg(3)));
      taken = 4;
    } else if (op >= 0xA0 && op <= 0xBF) {
      ++counts.upload;
      taken = 3;
    } else if (op >= 0xE1 && op <= 0xE6) {
      ++counts.env;
    } else if (op >= 0x20 && op <= 0x3F) {
      ++counts.poly;
      const bool semi = (op & 0x02) != 0;
      const bool textured = (op & 0x04) != 0;
      const bool quad = (op & 0x08) != 0;
      const bool gouraud = (op & 0x10) != 0;
      if (semi && !textured) {
        std::fprintf(out, "  POLY semi flat rgb=(%d,%d,%d) [fade/overlay?]\n", static_cast<int>(w & 0xFF),
                     static_cast<int>((w >> 8) & 0xFF), static_cast<int>((w >> 16) & 0xFF));
      }
      const std::size_t n = quad ? 4 : 3;
      // A flat polygon takes the command word plus n vertex words, and one texture word per vertex
      // when textured. Gouraud shading puts a colour word per vertex in place of the lone command
      // word. A flat textured quad takes 4*2+1 = 9 words; a gouraud untextured triangle takes 3+3
      // = 6.
      taken = (textured ? n * 2 : n) + (gouraud ? n : 1);
    } else if (op >= 0x60 && op <= 0x7F) {
      ++counts.rect;
      // Rectangles take command and position, plus a texture word when bit 2 is set, plus a size
      // word when bits 3 and 4 are both clear. So 0x64 takes 2+1+1 = 4 words and 0x7C takes 3.
      taken = 2 + ((op & 0x04) != 0 ? 1 : 0) + ((op & 0x18) == 0 ? 1 : 0);
    } else if (op >= 0x40 && op <= 0x5F) {
      ++counts.line;
      // A line ends the run because its length is not worked out here; later words of the same run
      // are neither counted nor printed.
      return;
    } else if (op >= 0xC0 && op <= 0xDF) {
      taken = 3;
    }
    i += taken;
  }
}

}  // namespace

std::vector<const gpu::HostPackets::Packet*> hostPacketsBefore(const gpu::HostPackets& packets, std::uint32_t offset) {
  std::vector<const gpu::HostPackets::Packet*> before;
  // Starts at the first selected packet for the offset and stops at the first packet for another
  // node or placed after it. Only that leading run of packets is returned.
  for (std::size_t p = packets.first(offset, false); p < packets.selectedCount(); ++p) {
    const gpu::HostPackets::Packet& packet = packets.selected(p);
    if (packet.node != offset || packet.after) break;
    before.push_back(&packet);
  }
  return before;
}

std::optional<std::string> captureText(const std::function<void(std::FILE*)>& writer) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&buffer, &size);
  if (stream == nullptr) return std::nullopt;
  writer(stream);
  std::fclose(stream);
  // The buffer and size are read only after fclose has flushed the stream. A null buffer gives an
  // empty string.
  std::string text = buffer != nullptr ? std::string(buffer, size) : std::string();
  std::free(buffer);
  return text;
}

void dumpSceneAt(Core& core, std::uint32_t head, std::FILE* out) {
  const int frame = framesBuilt(core);
  std::fprintf(out, "[scene] f%d OT@0x%08X \xE2\x80\x94 classified display list:\n", frame,
               (head & 0x1FFFFCu) | 0x80000000u);
  SceneCounts counts;
  gpu::HostPackets& packets = core.hostPackets;
  gpu::OrderingTableWalk walk(core, head);
  do {
    const std::uint32_t offset = walk.node().address;
    for (const gpu::HostPackets::Packet* packet : hostPacketsBefore(packets, offset)) {
      classify(packets.wordsOf(*packet), counts, out);
      ++counts.hostPackets;
    }
    classify(walk.words(), counts, out);
  } while (walk.advance());
  std::fprintf(out, "[scene] f%d totals: poly=%d rect=%d line=%d fill=%d vramcopy=%d upload=%d env=%d host-packets=%d\n",
               frame, counts.poly, counts.rect, counts.line, counts.fill, counts.vramcopy, counts.upload, counts.env,
               counts.hostPackets);
}

void dumpScene(Core& core, std::FILE* out) { dumpSceneAt(core, core.lastDisplayListHead, out); }

void dumpDisplay(Core& core, std::FILE* out) {
  gpu::GpuDevice& gpu = core.gpuDevice();
  const gpu::DisplayArea area = gpu.displayArea();
  std::fprintf(out, "[disp] f%d display VRAM rect = (%d,%d) %dx%d %s%s\n", framesBuilt(core), area.originX,
               area.originY, area.width, area.height, area.pal ? "PAL" : "NTSC", area.colour24 ? "  24-BIT" : "");
  const auto [x, y] = gpu.drawAreaOrigin();
  std::fprintf(out, "  draw area origin = (%d,%d)\n", x, y);
}

void logScene(Core& core, std::uint32_t head) {
  const std::optional<std::string> text = captureText([&](std::FILE* out) { dumpSceneAt(core, head, out); });
  if (!text) {
    ostrel::error("gpu-diag", "could not allocate the {} diagnostic stream", "scene");
    return;
  }
  std::string_view rest = *text;
  // Each line of the capture becomes one log entry. A last line without a line feed is still
  // logged, and a trailing line feed adds no empty entry.
  while (!rest.empty()) {
    const std::size_t cut = rest.find('\n');
    ostrel::info("scene", "{}", rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
}

}  // namespace psx::debug
