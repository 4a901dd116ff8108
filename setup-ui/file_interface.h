// The document layer's file interface for the setup screen: "setup.rml" and "setup.rcss"
// (in any directory) come from the texts built into the program; any other path is read
// from disk. Handles count up from 1 and are never reused.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "rml/core.h"

namespace setup_ui {

class SetupFileInterface : public Rml::FileInterface {
 public:
  class Base {
   public:
    virtual ~Base() = default;
    virtual std::size_t read(void* buffer, std::size_t size) = 0;
    virtual bool seek(long offset, int origin) = 0;
    virtual std::size_t tell() = 0;
  };
  class MemoryFile;
  class FileFile;

  Rml::FileHandle Open(const Rml::String& path) override;
  void Close(Rml::FileHandle file) override;
  std::size_t Read(void* buffer, std::size_t size, Rml::FileHandle file) override;
  bool Seek(Rml::FileHandle file, long offset, int origin) override;
  std::size_t Tell(Rml::FileHandle file) override;

 private:
  Base* find(Rml::FileHandle file) const;
  std::vector<std::unique_ptr<Base>> files_;
};

}  // namespace setup_ui
