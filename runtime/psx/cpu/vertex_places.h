// Precise screen places of GTE-projected vertices, followed through general
// registers and guest RAM and scratchpad words so that drawing can be re-rendered
// at sub-pixel precision. Every table change is undone by an armed write rollback.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/psx/cpu/noted_place.h"

namespace psx {
class WriteRollback;
}

namespace psx::cpu {

// A guest word load as the face-sort sites see it.
struct LoadedWord {
  std::uint32_t function = 0;  // entry of the guest function doing the load
  std::uint32_t instruction = 0;
  std::uint32_t value = 0;
};

// A guest load whose value sets the depth scale of the faces drawn after it.
struct FaceSort {
  std::uint32_t function = 0;
  std::uint32_t instruction = 0;
  float bias = 0.0f;
  std::function<std::int32_t(std::uint32_t value, const LoadedWord& word)> scaleOf;
};

// The face being sorted now; function 0 means none.
struct CurrentFace {
  std::uint32_t function = 0;
  float scale = 0.0f;
  float bias = 0.0f;
};

class VertexPlaces {
 public:
  // RAM words 0..0x7FFFF, then the scratchpad's 0x100 words.
  static constexpr std::uint32_t kWords = 0x80100;
  static constexpr std::uint32_t kPresenceWords = kWords / 64;
  static constexpr std::uint32_t kScratchpadFirstWord = 0x80000;

  // What a guest word or a general register holds: its value when the place was
  // noted, and the place.
  struct Record {
    std::uint32_t value;
    NotedPlace place;
  };
  static_assert(sizeof(Record) == 48);

  // The word index of a RAM or scratchpad address; none for device space.
  static std::optional<std::uint32_t> wordIndex(std::uint32_t address) {
    if ((address & 0x1F800000u) == 0) return (address >> 2) & 0x7FFFF;
    const std::uint32_t phys = address & 0x1FFFFFFF;
    if (phys >= 0x1F800000u && phys < 0x1F800400u) return kScratchpadFirstWord + ((phys - 0x1F800000u) >> 2);
    return std::nullopt;
  }
  // The face-sort filter bit of an instruction word.
  static std::uint32_t faceHash(std::uint32_t instruction) { return (instruction ^ (instruction >> 16)) & 31; }

  explicit VertexPlaces(WriteRollback& rollback);
  ~VertexPlaces();
  VertexPlaces(const VertexPlaces&) = delete;
  VertexPlaces& operator=(const VertexPlaces&) = delete;

  bool tracking() const { return tracking_; }
  // Switching off drops every place; switching on starts from none.
  void track(bool on);

  // Whether the presence table exists (it is allocated on first use).
  bool hasTable() const { return presence_ != nullptr; }
  // Whether the guest word with that index holds a place.
  bool hasPlace(std::uint32_t wordIndex) const {
    return presence_ != nullptr && wordIndex < kWords && ((presence_[wordIndex >> 6] >> (wordIndex & 63)) & 1) != 0;
  }
  // The presence table, one bit per word index; none before its first use.
  const std::uint64_t* presenceWords() const { return presence_; }
  // Whether the word at a guest address is marked in the presence table.
  bool marked(std::uint32_t address) const {
    const auto index = wordIndex(address);
    return index && hasPlace(*index);
  }

  // Notes the place of a guest word that now holds `value`.
  void note(std::uint32_t address, std::uint32_t value, const NotedPlace& place);
  // The place of a word that still holds the value it was noted with.
  std::optional<NotedPlace> at(std::uint32_t address, std::uint32_t value) const;
  void unplace(std::uint32_t wordIndex);
  // Drops the places of every word that [address, address + length) touches.
  void forgetSpan(std::uint32_t address, std::uint32_t length);
  // Lets the innermost rollback run keep the places of a span it keeps.
  void keepPlaces(std::uint32_t address, std::uint32_t length);

  // General registers.
  void carry(unsigned reg, std::uint32_t value, const NotedPlace& place);
  void loadedPlaced(unsigned reg, const std::optional<NotedPlace>& place, std::uint32_t value);
  void drop(unsigned reg);
  bool carries(unsigned reg) const { return reg < 32 && ((carried_.mask >> reg) & 1) != 0; }
  // Bit r set: register r carries a place.
  std::uint32_t carriedMask() const { return carried_.mask; }
  // Whether the register's place came from a load.
  bool loaded(unsigned reg) const { return reg < 32 && ((carried_.loaded >> reg) & 1) != 0; }
  // The register's record; meaningful only while it carries a place.
  const Record& carried(unsigned reg) const { return carried_.records[reg & 31]; }

  // Face sorting.
  void sortFaces(FaceSort site);
  bool faceSortFiltered(std::uint32_t instruction) const { return ((faceFilter_ >> faceHash(instruction)) & 1) != 0; }
  // Bit faceHash(instruction) set: loads by that instruction word are reported.
  std::uint32_t faceFilter() const { return faceFilter_; }
  void faceLoaded(const LoadedWord& word);
  void endFace();
  const CurrentFace& face() const { return face_; }
  NotedPlace inFace(const NotedPlace& place) const;

  // Pre-images for the armed rollback run, each saved at most once per run.
  void keepFace();
  void keepBits(std::uint32_t presenceWord);
  void keepCarried();

 private:
  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };
  // The per-word tables; allocated zeroed (the records lazily, by the system).
  struct Tables {
    std::unique_ptr<std::uint64_t, FreeDeleter> presence;
    std::unique_ptr<Record, FreeDeleter> records;
    std::unique_ptr<std::uint32_t, FreeDeleter> runTags;
  };
  struct CarriedSet {
    std::uint32_t mask = 0;
    std::uint32_t loaded = 0;
    Record records[32] = {};
  };

  void ensureTables();
  // Frees retired tables once no rollback run can write into them any more.
  void reclaim();
  void clearBit(std::uint32_t wordIndex);

  WriteRollback& rollback_;
  bool tracking_ = false;
  std::uint64_t* presence_ = nullptr;
  Record* records_ = nullptr;
  std::uint32_t* runTags_ = nullptr;
  std::unique_ptr<Tables> tables_;
  // Tables dropped while a rollback run was armed: its journal may still point
  // into them, so they live until the rollback is disarmed.
  std::vector<std::unique_ptr<Tables>> retired_;
  CarriedSet carried_;
  std::uint32_t carriedTag_ = 0;
  std::vector<FaceSort> faceSorts_;
  std::uint32_t faceFilter_ = 0;
  CurrentFace face_;
  std::uint32_t faceTag_ = 0;
};

}  // namespace psx::cpu
